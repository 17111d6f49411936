#pragma once
// A shell app for command tests: its calls go to `handler`, its loop runs on a thread, and
// `call` posts to /ipc/<name> with the page's token.
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/app.h"
#include "support/loopback_client.h"

namespace halvet::testing {

class CommandHarness {
 public:
  // `setup` may add managed state to the builder before the app is built.
  explicit CommandHarness(shell::CommandHandler handler, const std::function<void(shell::Builder&)>& setup = {},
                          shell::ServerLimits limits = {}, shell::ShellContext context = {});
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  Reply call(const std::string& name, const std::string& body, const std::string& type = "application/json");
  // POST /shell/<path> with the token of `label` (the main window's by default).
  Reply shell(const std::string& path, const std::string& body = "{}", const std::string& label = "main",
              const std::string& type = "application/json");
  // The token of a window's page.
  std::string token_of(const std::string& label);
  shell::App& app() { return *app_; }
  int port() const { return app_->port(); }
  const std::string& token() const { return token_; }
  // Asks the loop to exit and waits for it (the destructor does it otherwise).
  void exit();

 private:
  std::optional<shell::App> app_;
  std::thread loop_;
  std::string token_;
  std::optional<LoopbackClient> client_;
};

}  // namespace halvet::testing
