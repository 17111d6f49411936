// Redaction of log text and event values, and the allow-lists of structured events.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "infra/logger.h"
#include "infra/text.h"
#include "infra/regex.h"

namespace halvet {
namespace {

// Character limit of a string inside an event's field values.
constexpr std::size_t kValueLimit = 256;

struct Rule {
  const char* pattern;
  const char* replacement;
  // A match needs one of these texts (nullptr-terminated). Caseless rules list them in
  // lower case and are checked against the ASCII-lower-cased text.
  bool caseless;
  std::array<const char*, 6> needs;
};

// Applied in this order; each works on the output of the one before. Rules 1-3 keep the
// name in front of the replaced value, rule 5 then removes the remaining names.
constexpr std::array<Rule, 7> kRules{{
    // Authorization value: a quoted string, a scheme word with its credential, or a bare run.
    {R"re((?i)\b(authorization\b["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|(?:bearer|basic|digest|token)\s+[^\s,;}\]\)\\]+|[^\s,;}\]\)\\]+))re",
     "$1[redacted]", true, {"authorization"}},
    // Cookie value: unquoted values run to the end of the line or the next backslash.
    {R"re((?i)\b((?:set-cookie|cookie)\b["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\\\r\n]+))re", "$1[redacted]", true, {"cookie"}},
    // Secret key-value pairs.
    {R"re((?i)\b((?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|bearer[_-]?token|auth[_-]?token|session[_-]?token|csrf[_-]?token|xsrf[_-]?token|(?:[a-z0-9]+[_-])*token)\b["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;}\]\)\\]+))re",
     "$1[redacted]", true, {"key", "token"}},
    // Bearer credential.
    {R"re((?i)\b(bearer)\s+[A-Za-z0-9._~+/=-]+)re", "$1 [redacted]", true, {"bearer"}},
    // Secret names themselves.
    {R"re((?i)\b(api[_-]?key|authorization|set-cookie|cookie|token)\b)re", "[redacted]", true, {"key", "authorization", "cookie", "token"}},
    // Web addresses.
    {R"re(https?://[^\s"'<>]+)re", "<url>", false, {"http"}},
    // User paths.
    {R"re((/Users/[^\s"'<>]+|/Applications/[^\s"'<>]+|/home/[^\s"'<>]+|~/[^\s"'<>]+|[A-Za-z]:\\[^\s"'<>]+))re",
     "<path>", false, {"/Users/", "/Applications/", "/home/", "~/", ":\\"}},
}};

using RuleSet = std::vector<Regex>;

std::shared_ptr<const RuleSet> compile_rules(std::uint32_t match_limit) {
  auto set = std::make_shared<RuleSet>();
  set->reserve(kRules.size());
  for (const Rule& rule : kRules) {
    auto re = Regex::compile(rule.pattern, RegexFlags::none, match_limit);
    // The patterns are fixed; a failure here is a programming error.
    if (!re) throw std::logic_error("redaction pattern: " + re.error());
    set->push_back(std::move(*re));
  }
  return set;
}

std::mutex& rules_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const RuleSet>& rules_slot() {
  static std::shared_ptr<const RuleSet> slot;
  return slot;
}

std::shared_ptr<const RuleSet> current_rules() {
  std::lock_guard lock(rules_mutex());
  auto& slot = rules_slot();
  if (!slot) slot = compile_rules(Regex::kDefaultMatchLimit);
  return slot;
}

bool may_match(const Rule& rule, std::string_view text, std::string_view lower) {
  const std::string_view subject = rule.caseless ? lower : text;
  for (const char* needed : rule.needs) {
    if (needed == nullptr) break;
    if (subject.find(needed) != std::string_view::npos) return true;
  }
  return false;
}

bool is_secret_member_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view marker : {"token", "key", "authorization", "cookie"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The remembered keys, longest first (a key that holds a shorter one is masked whole).
// Replaced as a whole on every change, so readers take a snapshot without holding the lock.
using SecretList = std::vector<std::string>;

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const SecretList>& secrets_slot() {
  static std::shared_ptr<const SecretList> slot = std::make_shared<const SecretList>();
  return slot;
}

std::shared_ptr<const SecretList> current_secrets() {
  std::lock_guard lock(secrets_mutex());
  return secrets_slot();
}

}  // namespace

void remember_secret_value(std::string_view value) {
  value = trim(value);
  if (value.size() < kMinRememberedSecret) return;
  std::lock_guard lock(secrets_mutex());
  auto& slot = secrets_slot();
  if (std::find(slot->begin(), slot->end(), value) != slot->end()) return;
  auto next = std::make_shared<SecretList>(*slot);
  next->emplace_back(value);
  std::stable_sort(next->begin(), next->end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  slot = std::move(next);
}

std::string mask_secret_values(std::string_view text) {
  const std::shared_ptr<const SecretList> secrets = current_secrets();
  std::string out(text);
  for (const std::string& secret : *secrets) {
    std::size_t at = out.find(secret);
    if (at == std::string::npos) continue;
    std::string masked;
    masked.reserve(out.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = out.find(secret, from)) {
      masked.append(out, from, at - from);
      masked += "[redacted]";
      from = at + secret.size();
    }
    masked.append(out, from, std::string::npos);
    out = std::move(masked);
  }
  return out;
}

void forget_secret_values_for_tests() {
  std::lock_guard lock(secrets_mutex());
  secrets_slot() = std::make_shared<const SecretList>();
}

std::string escape_log_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> redact_log_text_checked(std::string_view text, std::size_t limit) {
  // The rules run on the real line breaks, so a secret at the start of a line still has
  // its word boundary; the breaks are escaped afterwards.
  std::string current = mask_secret_values(is_valid_utf8(text) ? text : std::string_view(sanitize_utf8(text)));
  // Rules whose needed texts are absent are skipped. The replacements only insert
  // "[redacted]", "<url>", "<path>" and spaces, which never complete a needed text, so
  // one look at the input serves all seven rules. The two characters that fold to ASCII
  // letters under Unicode caseless matching (KELVIN SIGN, LONG S) turn the shortcut off.
  const bool shortcut = current.find("\u212a") == std::string::npos && current.find("\u017f") == std::string::npos;
  const std::string lower = shortcut ? ascii_lower(current) : std::string();
  std::shared_ptr<const RuleSet> rules;  // taken at the first rule that may match
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (shortcut && !may_match(kRules[i], current, lower)) continue;
    if (!rules) rules = current_rules();
    auto replaced = (*rules)[i].replace_all(current, kRules[i].replacement);
    if (!replaced) return fail(replaced.error());
    current = std::move(*replaced);
  }
  return truncate_with_marker(escape_log_line_breaks(current), limit);
}

Result<nlohmann::json> redact_log_value_checked(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::string: {
      auto text = redact_log_text_checked(value.get_ref<const std::string&>(), kValueLimit);
      if (!text) return fail(text.error());
      return json(std::move(*text));
    }
    case json::value_t::array: {
      json out = json::array();
      for (const json& element : value) {
        auto redacted = redact_log_value_checked(element);
        if (!redacted) return redacted;
        out.push_back(std::move(*redacted));
      }
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [name, member] : value.items()) {
        if (is_secret_member_name(name)) {
          out[name] = "[redacted]";
          continue;
        }
        auto redacted = redact_log_value_checked(member);
        if (!redacted) return redacted;
        out[name] = std::move(*redacted);
      }
      return out;
    }
    default:
      return value;
  }
}

std::string redact_log_text(std::string_view text, std::size_t limit) {
  try {
    auto redacted = redact_log_text_checked(text, limit);
    return redacted ? std::move(*redacted) : std::string();
  } catch (...) {
    return {};
  }
}

nlohmann::json redact_log_value(const nlohmann::json& value) {
  try {
    auto redacted = redact_log_value_checked(value);
    // A value whose redaction gave up is not shown at all.
    return redacted ? std::move(*redacted) : nlohmann::json("[redacted]");
  } catch (...) {
    return nlohmann::json("[redacted]");
  }
}

void set_log_redaction_match_limit_for_tests(std::uint32_t limit) {
  auto rules = compile_rules(limit == 0 ? Regex::kDefaultMatchLimit : limit);
  std::lock_guard lock(rules_mutex());
  rules_slot() = std::move(rules);
}

bool is_allowed_log_event(std::string_view name) {
  static const std::unordered_set<std::string_view> kEvents{
      "app.start",
      "app.ready",
      "app.shutdown",
      "resource.init",
      "chat.start",
      "chat.step",
      "chat.done",
      "chat.cancelled",
      "chat.panic",
      "tool.call.start",
      "tool.call.done",
      "tool.call.failed",
      "mcp.stdio.spawn",
      "mcp.stdio.failure",
      "api.request",
      "api.response",
      "api.error",
      "mcp.discovery",
      "mcp.call",
      "memory.inject",
      "memory.update",
      "memory.maintenance",
      "multimodal.summary",
      "scheduler.trigger",
      "scheduler.tool.create",
      "export.start",
      "export.intent",
      "export.done",
      "export.failed",
      "skill.package.preview.failed",
      "skill.cache.invalidate.failed",
      "skill.package.repair.attempted",
      "skill.package.repair.auto_fixed",
      "skill.package.repair.chat_fallback",
      "skill.package.repair.handle_error",
      "skill.package.repair.context_dropped_before_submit",
      "skill.package.repair.conflicting_package_attachment",
      "skill.package.repair.flow_context_missing_after_submit",
      "skill.package.repair.package_handle_registration_failed",
      "skill.package.install.after_repair.succeeded",
      "client.lifecycle",
      "client.error",
      "api.stream_first_payload",
      "api.stream_stall",
      "api.empty_response",
      "chat.content_filtered",
      "chat.empty_response",
      // Every run of the runtime clean-up, so a run that keeps failing is seen in any profile.
      "runtime.janitor",
  };
  return kEvents.contains(name);
}

bool is_allowed_log_field(std::string_view name) {
  static const std::unordered_set<std::string_view> kFields{
      "app_version",
      "build",
      "os",
      "status",
      "dur_ms",
      "request_id",
      "session_id_hash",
      "step",
      "tool_calls",
      "block_count",
      "error_code",
      "tool_name",
      "action",
      "result_size",
      "retry_count",
      "provider",
      "service",
      "server",
      "phase",
      "command",
      "resolved_command",
      "uses_managed_uv",
      "stderr_excerpt",
      "task_id",
      "trigger_mode",
      "trigger_at",
      "endpoint_group",
      "status_code",
      "attempt",
      "provider_finish_reason",
      "raw_response_chars",
      "final_response_chars",
      "assistant_text_chars",
      "thinking_chars",
      "reasoning_replay_chars",
      "saw_stream_payload",
      "provider_usage_observed",
      "provider_input_tokens",
      "provider_output_tokens",
      "provider_cache_read_input_tokens",
      "provider_cache_creation_input_tokens",
      "gateway_response_chunk_count",
      "gateway_response_frame_count",
      "gateway_response_bytes",
      "gateway_response_trailing_bytes",
      "gateway_response_excerpt_chars",
      "gateway_response_hash",
      "facts",
      "preferences",
      "changed",
      "images_total",
      "local_count",
      "remote_count",
      "upload_success",
      "upload_failed",
      "scope",
      "scope_key",
      "scope_hint",
      "decision_source",
      "matched_facts",
      "injected_chars",
      "package_path",
      "reason",
      "changes",
      "skill",
      "hint_ref",
      "source",
      "has_package_path",
      "has_original_package_path",
      "has_repaired_package_path",
      "attachment_count",
      "package_attachment_count",
      "component",
      "event_type",
      "ready_state",
      "visibility_state",
      "root_present",
      "root_child_count",
      "persisted",
      "dropped_fields",
      // The runtime clean-up's skip reasons and counters: codes and counts only.
      "skip_reason",
      "cooldown_remaining_secs",
      "quarantine_removed_entries",
      "quarantine_reclaimed_bytes",
      "uv_cache_removed_entries",
      "uv_cache_reclaimed_bytes",
      "shared_env_removed_entries",
      "shared_env_reclaimed_bytes",
      "system_runtime_removed_entries",
      "system_runtime_reclaimed_bytes",
      "reclaimed_bytes",
  };
  return kFields.contains(name);
}

}  // namespace halvet
