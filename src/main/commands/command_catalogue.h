#pragma once
// The catalogue of the front end's commands: every name the dispatcher accepts, whether the
// command runs inside the call or as a task, its family, and its parameters in the order in
// which they are taken. It is fixed at build time; the program's registry accepts bodies only
// for these names and answers "COMMAND_NOT_AVAILABLE: <name> is not available yet" for a row
// whose body has not been registered, after taking the row's arguments.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "main/commands/command_registry.h"

namespace halvet::commands {

// What a parameter is: an object the dispatcher injects (looked up among the managed states,
// never read from the payload) or a JSON argument of the payload.
enum class ParamKind {
  // Injected.
  app,                // the application handle; never fails
  chat_state,         // ChatManager
  deep_link_state,    // PendingDeepLinkUrls
  skill_service,      // SkillService
  preview_state,      // DocumentPreviewState
  oauth_state,        // OAuthLoopbackState
  scheduler_runtime,  // SchedulerRuntimeState
  // JSON arguments.
  text,         // a string
  flag,         // a boolean
  number,       // an unsigned integer
  text_list,    // an array of strings
  record,       // a nested record: a JSON object
  record_list,  // an array of nested records
  object,       // a free JSON object
  value,        // any JSON value
};

constexpr bool is_injected(ParamKind kind) { return kind <= ParamKind::scheduler_runtime; }

struct CommandParam {
  std::string_view key;
  ParamKind kind = ParamKind::value;
  bool required = true;
  // For records: the record's type name, as the reader's mismatch text names it.
  std::string_view record;
};

inline constexpr std::size_t kMaxCommandParams = 8;

struct CatalogueRow {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  std::string_view family;
  std::array<CommandParam, kMaxCommandParams> declared{};

  // The declared parameters (the array's filled prefix).
  std::span<const CommandParam> params() const;
  // The first required JSON argument, null when the command has none.
  const CommandParam* first_required_argument() const;
};

// Every command, ordered by family.
std::span<const CatalogueRow> command_catalogue();
const CatalogueRow* find_catalogue_row(std::string_view name);

// Takes the row's parameters in declaration order with the dispatcher's texts: injected
// states must be registered, JSON arguments must be present when required and of their kind.
// A nested record is checked to be an object; its fields are its reader's business.
Status take_declared_arguments(const CatalogueRow& row, const CommandArgs& args);

// "COMMAND_NOT_AVAILABLE: <name> is not available yet".
std::string command_not_available_text(std::string_view name);

}  // namespace halvet::commands
