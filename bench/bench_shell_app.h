#pragma once
// A running shell app for the benchmarks: the program's commands served with a chat manager,
// from a private home folder, its event loop on a thread; events reach in-process listeners.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "chat/requests/chat_manager.h"
#include "main/program_commands.h"
#include "platform/shell/app.h"
#include "support/scoped_env.h"

namespace halvet_bench {

using halvet::ScopedEnv;

struct BenchShellApp {
  std::filesystem::path home;
  std::unique_ptr<ScopedEnv> home_env;
  std::shared_ptr<halvet::ChatManager> manager = std::make_shared<halvet::ChatManager>();
  std::unique_ptr<halvet::shell::App> app;
  std::thread loop;
  std::string token;

  // `prepare` runs once HOME names the private folder, before the app is built: it writes
  // what the benchmark needs and manages further states.
  explicit BenchShellApp(const std::function<void(const std::filesystem::path&, halvet::shell::Builder&)>& prepare = {}) {
    char pattern[] = "/tmp/halvet-commands-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    halvet::shell::ShellOptions options;
    options.open_browser = false;
    options.port = 0;
    options.print_address = false;
    options.handle_signals = false;
    halvet::shell::Builder builder({"halvet-bench"}, options);
    builder.manage(manager);
    if (prepare) prepare(home, builder);
    builder.invoke_handler([](halvet::shell::CommandInvocation inv) { return halvet::commands::dispatch_command(std::move(inv)); });
    auto built = builder.build({});
    if (!built) std::abort();
    app = std::make_unique<halvet::shell::App>(*built);
    const std::string address = *app->get_window("main")->page_address();
    token = address.substr(address.find("#token=") + 7);
    loop = std::thread([this] { app->run([](const halvet::shell::App&, const halvet::shell::RunEvent&) {}); });
  }
  ~BenchShellApp() {
    app->exit(0);
    loop.join();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  std::string request(const std::string& name, const std::string& body) const {
    return "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->port()) +
           "\r\nX-Halvet-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

}  // namespace halvet_bench
