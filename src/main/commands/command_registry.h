#pragma once
// The front end's commands: one dispatcher selects a command by its exact name, takes its
// arguments from the call and answers through the call's responder.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/json_records.h"
#include "infra/result.h"
#include "platform/shell/app.h"

namespace halvet::commands {

enum class CommandKind { sync, async };

// Argument access for one call. Every accessor fails with the dispatcher's argument
// texts ("invalid args `key` for command `name`: ...").
class CommandArgs {
 public:
  explicit CommandArgs(const shell::CommandInvocation& invocation);

  template <class T>
  Result<T> required(std::string_view key) const {
    auto value = member(key, true);
    if (!value) return fail(std::move(value.error()));
    auto read = read_json<T>(**value);
    if (!read) return fail(invalid(key, read.error()));
    return std::move(*read);
  }

  // Absent when the key is missing or null.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto value = member(key, false);
    if (!value) return fail(std::move(value.error()));
    if (*value == nullptr) return std::optional<T>();
    auto read = read_json<T>(**value);
    if (!read) return fail(invalid(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  // Text arguments that name files or folders: a NUL character is refused before any
  // check looks at the path.
  Result<std::string> required_path(std::string_view key) const;
  Result<std::optional<std::string>> optional_path(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_paths(std::string_view key) const;

  // A JSON object argument (a nested record or a free map), checked without being read:
  // another kind of value fails with the reader's "invalid type" text naming `expected`.
  Status object_argument(std::string_view key, bool required, std::string_view expected) const;

  // An injected managed state object; fails naming the key and the command when start-up
  // did not register its type.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto found = invocation_.app().try_state<T>();
    if (!found) return fail(missing_state(key));
    return found;
  }

  // Requested when the page's connection closes before the answer is written (the page
  // was closed or reloaded, or the program stops): a long body checks it and ends early.
  // The request comes from the server's I/O thread, so a stop_callback must stay short.
  std::stop_token stop_token() const { return invocation_.stop; }

  const std::string& command() const { return invocation_.name; }
  shell::App app() const { return invocation_.app(); }
  const shell::CommandInvocation& invocation() const { return invocation_; }

 private:
  // The member, nullptr when optional and missing or null.
  Result<const Json*> member(std::string_view key, bool required) const;
  std::string invalid(std::string_view key, std::string_view detail) const;
  std::string missing_state(std::string_view key) const;
  const shell::CommandInvocation& invocation_;
};

// A command body answers JSON text or an error text.
using CommandBody = std::function<Result<std::string>(const CommandArgs&)>;

struct CommandEntry {
  CommandKind kind = CommandKind::sync;
  CommandBody body;
  // False for a catalogue row whose body has not been registered.
  bool available = true;
};

struct CatalogueRow;

// The table of commands. Each family of commands adds its entries through its own
// registration function (one file per family in this folder); start-up builds the
// program's table from them (main/program_commands.h).
class CommandRegistry {
 public:
  // A free table: any name with any kind.
  CommandRegistry() = default;
  // A table bound to a catalogue (main/commands/command_catalogue.h): add() takes only the
  // catalogue's names with their kinds, and complete() answers every row left without a
  // body as not available.
  explicit CommandRegistry(std::span<const CatalogueRow> catalogue) : catalogue_(catalogue) {}

  // A second registration of a name, or in a bound table a name outside the catalogue or a
  // kind other than its row's, stops the program through fatal(): the table is fixed at
  // build time, so either is a programming error.
  void add(std::string name, CommandKind kind, CommandBody body);
  // Bound table: gives each catalogue row without a body the body that takes the row's
  // arguments and answers "COMMAND_NOT_AVAILABLE: <name> is not available yet".
  void complete();
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::span<const CatalogueRow> catalogue_;
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Runs the call's command: synchronous ones inside the call, asynchronous ones as a task.
// False when no command has the name (the shell then answers "Command {name} not found").
bool dispatch_command(const CommandRegistry& registry, shell::CommandInvocation invocation);

}  // namespace halvet::commands
