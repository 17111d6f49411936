#include "support/command_harness.h"

#include <stdexcept>

namespace halvet::testing {

CommandHarness::CommandHarness(shell::CommandHandler handler, const std::function<void(shell::Builder&)>& setup,
                               shell::ServerLimits limits) {
  shell::ShellOptions o;
  o.open_browser = false;
  o.port = 0;
  o.print_address = false;
  o.handle_signals = false;
  o.server_limits = limits;
  shell::Builder builder({"halvet"}, o);
  if (setup) setup(builder);
  builder.invoke_handler(std::move(handler));
  auto built = builder.build({});
  if (!built) throw std::runtime_error("shell app failed to build: " + built.error());
  app_.emplace(*built);
  loop_ = std::thread([this] { app_->run([](const shell::App&, const shell::RunEvent&) {}); });
  const std::string address = *app_->get_window("main")->page_address();
  token_ = address.substr(address.find("#token=") + 7);
  client_.emplace(app_->port());
}

CommandHarness::~CommandHarness() { exit(); }

void CommandHarness::exit() {
  if (!loop_.joinable()) return;
  app_->exit(0);
  loop_.join();
}

Reply CommandHarness::call(const std::string& name, const std::string& body, const std::string& type) {
  return client_->send("POST", "/ipc/" + name, {{"X-Halvet-Token", token_}}, body, type);
}

}  // namespace halvet::testing
