/*
 * Takes one call from its name to its answer: argument access with error texts that name the key
 * and the command, the table of command bodies, and the dispatch that runs a body. The table is
 * filled by add() and, when bound to a catalogue, closed by complete(). dispatch_command() then
 * finds the entry, and run_body() turns the body's result or exception into a resolve or a reject
 * on the responder. Asynchronous tasks keep a pointer to their entry, so the registry must outlive
 * them.
 */
#include "main/commands/command_registry.h"

#include "infra/failure.h"
#include "infra/path_util.h"
#include "infra/tasks.h"
#include "main/commands/command_catalogue.h"

namespace halvet::commands {

CommandArgs::CommandArgs(const shell::CommandInvocation& invocation) : invocation_(invocation) {}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + invocation_.name + "`: " + std::string(detail);
}

std::string CommandArgs::missing_state(std::string_view key) const {
  return "state not managed for field `" + std::string(key) + "` on command `" + invocation_.name +
         "`. You must call `.manage()` before using this command";
}

// The result has three forms: an error, a null pointer for an absent optional member, or a pointer
// into the invocation's payload, which is borrowed and must not outlive the call.
Result<const Json*> CommandArgs::member(std::string_view key, bool required) const {
  const auto& payload = invocation_.payload;
  if (payload.is_bytes) {
    return fail(invalid(key, "command " + invocation_.name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  const Json& object = *payload.json;
  const Json* found = nullptr;
  // A payload that is not an object counts as having no keys, so a required key is then reported
  // as missing.
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) found = &*it;
  }
  if (found == nullptr) {
    if (required) {
      return fail(invalid(key, "command " + invocation_.name + " missing required key " + std::string(key)));
    }
    return static_cast<const Json*>(nullptr);
  }
  // Only an optional null becomes absent; a required null goes on to the reader, which judges it
  // as a value.
  if (!required && found->is_null()) return static_cast<const Json*>(nullptr);
  return found;
}

Result<std::string> CommandArgs::required_path(std::string_view key) const {
  auto text = required<std::string>(key);
  if (!text) return text;
  if (Status st = check_path_text(*text); !st) return fail(invalid(key, st.error()));
  return text;
}

Result<std::optional<std::string>> CommandArgs::optional_path(std::string_view key) const {
  auto text = optional<std::string>(key);
  // Both an error and an absent value leave here unchanged, so the double dereference below has a
  // text to read.
  if (!text || !*text) return text;
  if (Status st = check_path_text(**text); !st) return fail(invalid(key, st.error()));
  return text;
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_paths(std::string_view key) const {
  auto texts = optional<std::vector<std::string>>(key);
  if (!texts || !*texts) return texts;
  for (const std::string& text : **texts) {
    if (Status st = check_path_text(text); !st) return fail(invalid(key, st.error()));
  }
  return texts;
}

Status CommandArgs::object_argument(std::string_view key, bool required, std::string_view expected) const {
  auto value = member(key, required);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr || (*value)->is_object()) return {};
  return fail(invalid(key, json_invalid_type(**value, expected)));
}

void CommandRegistry::add(std::string name, CommandKind kind, CommandBody body) {
  // An empty catalogue marks a free table, where only the check for duplicates applies.
  if (!catalogue_.empty()) {
    const CatalogueRow* row = nullptr;
    for (const CatalogueRow& candidate : catalogue_) {
      if (candidate.name == name) row = &candidate;
    }
    if (row == nullptr) fatal("command " + name + " is not in the command catalogue");
    if (row->kind != kind) {
      fatal("command " + name + " is registered as " + (kind == CommandKind::sync ? "synchronous" : "asynchronous") +
            " against its catalogue row");
    }
  }
  // Once complete() has run, every catalogue name has an entry, so a later add() of one ends here.
  if (entries_.contains(name)) fatal("command " + name + " is registered twice");
  entries_.emplace(std::move(name), CommandEntry{kind, std::move(body)});
}

void CommandRegistry::complete() {
  for (const CatalogueRow& row : catalogue_) {
    if (entries_.contains(row.name)) continue;
    // The body keeps a reference to the row itself, so the catalogue's storage must live as long
    // as the registry.
    CommandBody body = [&row](const CommandArgs& args) -> Result<std::string> {
      if (Status taken = take_declared_arguments(row, args); !taken) return fail(std::move(taken.error()));
      return fail(command_not_available_text(row.name));
    };
    entries_.emplace(std::string(row.name), CommandEntry{row.kind, std::move(body), false});
  }
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {

void run_body(const CommandEntry& entry, const shell::CommandInvocation& invocation) {
  CommandArgs args(invocation);
  Result<std::string> outcome = fail("command failed");
  try {
    outcome = entry.body(args);
  } catch (const std::exception& e) {
    outcome = fail(std::string(e.what()));
  }
  if (outcome) {
    invocation.responder.resolve(std::move(*outcome));
  } else {
    invocation.responder.reject(std::move(outcome.error()));
  }
}

}  // namespace

bool dispatch_command(const CommandRegistry& registry, shell::CommandInvocation invocation) {
  const CommandEntry* entry = registry.find(invocation.name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::sync) {
    run_body(*entry, invocation);
  } else {
    // The invocation moves into the task because run_body() hands out references to it after this
    // function has returned.
    spawn([entry, invocation = std::move(invocation)](std::stop_token) { run_body(*entry, invocation); });
  }
  return true;
}

}  // namespace halvet::commands
