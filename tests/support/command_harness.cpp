/*
 * Builds a real shell app that opens no browser, runs its loop on a separate thread and sends it
 * HTTP requests through a loopback client. The page token is cut out of the main window's address,
 * and both request methods pass a token in the X-Halvet-Token header. Destruction goes through
 * exit(), so the loop has ended before the members it uses are destroyed.
 */
#include "support/command_harness.h"

#include <stdexcept>

namespace halvet::testing {

CommandHarness::CommandHarness(shell::CommandHandler handler, const std::function<void(shell::Builder&)>& setup,
                               shell::ServerLimits limits, shell::ShellContext context) {
  shell::ShellOptions o;
  o.open_browser = false;
  // Port 0 lets the system pick a free port; the client is given the real one from app_->port().
  o.port = 0;
  o.print_address = false;
  o.handle_signals = false;
  o.server_limits = limits;
  shell::Builder builder({"halvet"}, o);
  if (setup) setup(builder);
  builder.invoke_handler(std::move(handler));
  auto built = builder.build(std::move(context));
  if (!built) throw std::runtime_error("shell app failed to build: " + built.error());
  app_.emplace(*built);
  loop_ = std::thread([this] { app_->run([](const shell::App&, const shell::RunEvent&) {}); });
  const std::string address = *app_->get_window("main")->page_address();
  // `#token=` is 7 characters long, so `...#token=abc` leaves `abc`.
  token_ = address.substr(address.find("#token=") + 7);
  client_.emplace(app_->port());
}

CommandHarness::~CommandHarness() { exit(); }

void CommandHarness::exit() {
  // Once joined, the thread is no longer joinable, so the destructor may follow an explicit
  // exit().
  if (!loop_.joinable()) return;
  app_->exit(0);
  loop_.join();
}

Reply CommandHarness::call(const std::string& name, const std::string& body, const std::string& type) {
  return client_->send("POST", "/ipc/" + name, {{"X-Halvet-Token", token_}}, body, type);
}

Reply CommandHarness::shell(const std::string& path, const std::string& body, const std::string& label,
                            const std::string& type) {
  return client_->send("POST", "/shell/" + path, {{"X-Halvet-Token", token_of(label)}}, body, type);
}

std::string CommandHarness::token_of(const std::string& label) {
  auto window = app_->get_window(label);
  if (!window) throw std::runtime_error("no window " + label);
  const std::string address = *window->page_address();
  return address.substr(address.find("#token=") + 7);
}

}  // namespace halvet::testing
