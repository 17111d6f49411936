/*
 * Normalises tool-call arguments for progress items and derives the keys that link the items of
 * one skill operation. Small readers each extract one fact, such as the name, action or source
 * mode, and skill_progress_origin and skill_op_summary write the combined results into the object
 * they are given. When both are used, skill_progress_origin goes first, because the mutation_key
 * it adds can become part of the operation_id. redact_skill_tool_args leaves its input alone and
 * returns a changed copy.
 */
#include "infra/llm/stream/skill_tool_args.h"

#include <nlohmann/json.hpp>

#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Presence of the key is what counts, not its value: an existing null or blank string is kept.
void add(Json& object, const char* key, const std::string& value) {
  if (!object.contains(key)) object[key] = value;
}

bool is_create_or_update(const std::optional<std::string>& action) {
  return action && (*action == "create" || *action == "update");
}

}  // namespace

// The key order is the precedence: {"skill":" ","fork_name":"a","name":"b"} gives "a", since a
// blank value is passed over like a missing one.
std::optional<std::string> skill_name_from_tool_args(const Json& args) {
  for (const char* key : {"skill", "fork_name", "name", "target_name"}) {
    if (auto v = nonblank_member(args, key)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> skill_mutation_action_of_args(const Json& args) {
  auto action = nonblank_member(args, "action");
  if (action && (*action == "create" || *action == "update" || *action == "install")) return action;
  return std::nullopt;
}

// An explicit valid word wins even without a known action; an unknown word is ignored and the mode
// is derived. For example, create gives "scratch", update gives "user_skill", and either one with
// a non-blank from_official gives "official_fork". Install is decided before from_official is
// looked at.
std::optional<std::string> skill_source_mode_of_args(const Json& args) {
  if (auto mode = nonblank_member(args, "source_mode")) {
    if (*mode == "scratch" || *mode == "package" || *mode == "user_skill" || *mode == "official_fork") return mode;
  }
  auto action = skill_mutation_action_of_args(args);
  if (!action) return std::nullopt;
  if (*action == "install") return "package";
  const bool fork = nonblank_member(args, "from_official").has_value();
  if (fork) return "official_fork";
  return *action == "create" ? "scratch" : "user_skill";
}

std::optional<std::string> skill_target_label_of_args(const Json& args) {
  if (auto name = skill_name_from_tool_args(args)) return name;
  if (auto ref = nonblank_member(args, "package_ref")) return ref;
  return nonblank_member(args, "source_dir_ref");
}

// An underscore is not a kept character, so it merges with its neighbours: "my skill//v1.2_"
// becomes "my_skill_v1.2". The bytes of a multi-byte UTF-8 character also fall into one run.
// Colons survive, which keeps a key such as "create:notes" readable inside an operation id.
std::string sanitize_skill_op_token(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : trim(text)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// The two sizes differ for non-ASCII text: "é" encoded in two bytes counts as 1 character and 2
// bytes.
void insert_content_redaction_markers(Json& object, std::string_view content) {
  object["content_redacted"] = true;
  object["content_chars"] = static_cast<std::uint64_t>(scalar_count(content));
  object["content_bytes_estimate"] = static_cast<std::uint64_t>(content.size());
}

std::optional<Json> redact_skill_tool_args(std::string_view tool_name, const std::optional<Json>& args,
                                           std::optional<std::string_view> origin) {
  if (!args) return std::nullopt;
  if (ascii_iequals(tool_name, "skills") && args->is_object()) {
    Json copy = *args;
    skill_progress_origin(copy, origin.value_or(std::string_view{}));
    return copy;
  }
  if (ascii_iequals(tool_name, "files") && args->is_object()) {
    auto action = args->find("action");
    if (action != args->end() && action->is_string()) {
      const std::string lower = ascii_lower(trim(action->get_ref<const std::string&>()));
      if (lower == "write" || lower == "append") {
        Json out = Json::object();
        // The copy is built key by key so that the content is never duplicated, however large it
        // is.
        for (auto it = args->begin(); it != args->end(); ++it) {
          if (it.key() != "content") out[it.key()] = it.value();
        }
        auto content = args->find("content");
        // A write without a content key gets no marker at all, so the markers also tell that there
        // was content.
        if (content != args->end()) {
          if (content->is_string()) {
            insert_content_redaction_markers(out, content->get_ref<const std::string&>());
          } else {
            out["content_redacted"] = true;
          }
        }
        return out;
      }
    }
  }
  return *args;
}

// The order inside matters: skill is filled in before mutation_key is formed from it.
// {"action":"update","fork_name":"a"} gains skill "a", name "a" and mutation_key "update:a". An
// install leaves the object unchanged.
void skill_progress_origin(Json& object, std::string_view origin) {
  const auto action = nonblank_member(object, "action");
  if (!is_create_or_update(action)) return;
  const std::string_view word = trim(origin);
  if (!word.empty()) object["progress_origin"] = std::string(word);
  if (auto name = skill_name_from_tool_args(object)) {
    add(object, "skill", *name);
    add(object, "name", *name);
  }
  if (auto skill = nonblank_member(object, "skill")) add(object, "mutation_key", *action + ":" + *skill);
}

void skill_op_summary(Json& object, std::string_view request_id, std::string_view phase_family,
                      std::string_view presentation_role, std::optional<std::string_view> attempt_id,
                      std::optional<std::uint32_t> attempt_seq) {
  if (!object.is_object()) return;
  const auto action = skill_mutation_action_of_args(object);
  if (action) add(object, "operation_kind", *action);
  if (auto mode = skill_source_mode_of_args(object)) add(object, "source_mode", *mode);
  // Taken before any target key is added. An install that names only skill "x" therefore gets
  // package_ref "x", while an update that has only a package_ref gets that text as skill and name.
  const auto label = skill_target_label_of_args(object);
  if (label) {
    if (action == "install") {
      add(object, "package_ref", *label);
    } else {
      add(object, "skill", *label);
      add(object, "name", *label);
    }
  }
  // Must precede the operation_id step, which reads attempt_id back from the object; an attempt_id
  // already there is used when the parameter is blank or absent.
  if (attempt_id && !trim(*attempt_id).empty()) object["attempt_id"] = std::string(trim(*attempt_id));
  if (attempt_seq && *attempt_seq != 0) object["attempt_seq"] = *attempt_seq;

  const std::string request = sanitize_skill_op_token(request_id);
  // The attempt is the preferred key: request "r1" and attempt "call 7" give
  // "skill-op::r1::attempt::call_7", so items of one attempt share the id whatever their phase. An
  // id already present is kept, and a request id that sanitizes to nothing yields none.
  if (!request.empty() && !object.contains("operation_id")) {
    std::optional<std::string> id;
    if (auto attempt = nonblank_member(object, "attempt_id")) {
      const std::string t = sanitize_skill_op_token(*attempt);
      if (!t.empty()) id = "skill-op::" + request + "::attempt::" + t;
    }
    // Reached without an attempt, or when it sanitizes to nothing, as "***" does. A create with
    // mutation_key "create:notes" gives "skill-op::r1::scratch::create:notes"; an install of "pkg"
    // has no such key and gives "skill-op::r1::package::install:pkg". With neither key nor action
    // and label, no id is written.
    if (!id) {
      const std::string mode = sanitize_skill_op_token(skill_source_mode_of_args(object).value_or("unknown"));
      std::string key;
      if (auto mk = nonblank_member(object, "mutation_key")) key = sanitize_skill_op_token(*mk);
      if (!key.empty()) {
        id = "skill-op::" + request + "::" + mode + "::" + key;
      } else if (action && label) {
        const std::string w = sanitize_skill_op_token(*action);
        const std::string l = sanitize_skill_op_token(*label);
        if (!w.empty() && !l.empty()) id = "skill-op::" + request + "::" + mode + "::" + w + ":" + l;
      }
    }
    if (id) object["operation_id"] = *id;
  }
  if (!trim(phase_family).empty()) object["phase_family"] = std::string(trim(phase_family));
  if (!trim(presentation_role).empty()) object["presentation_role"] = std::string(trim(presentation_role));
}

}  // namespace halvet
