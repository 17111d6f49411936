#pragma once
// A chat session as it is saved: the secrets of MCP install objects (anywhere in tool
// arguments, results and JSON in message texts), the content of `files` writes in progress
// items, and secret-looking JSON string pairs in message texts become "[redacted]" or a
// size. The page applies the same rules before it saves; the core applies them where it
// saves a session itself (a scheduled run with no page).
#include <string>
#include <string_view>

#include "infra/json.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

// Whether a key names a secret: it holds "token", "key", "secret", "password",
// "authorization" or "cookie", ASCII case ignored.
bool is_secret_looking_key(std::string_view key);

// In every object whose `action` trims to "install", and in everything below it: `url`
// without query and fragment (an absolute URL also without user information; other text
// cut at the first "#" and then the first "?"), `bearer_token` and every text under a
// secret-looking key "[redacted]", every value of a `headers` or `env` object "[redacted]".
// Answers whether anything was replaced (a `headers` or `env` object always counts).
bool redact_install_secrets(Json& value);
bool redact_install_secrets(OrderedJson& value);

// The arguments of a `files` write or append (tool name trimmed, case ignored; action
// trimmed) with a text `content`: without it, plus `content_redacted`, `content_chars`
// and `content_bytes_estimate`. Anything else unchanged.
Json redact_file_write_args(std::string_view tool_name, const Json& args);

// A message text with its secrets redacted: a whole JSON document (text starting with "{"
// or "[" once trimmed) in which redact_install_secrets replaced something is written again
// indented by two spaces; else each fenced block (optionally tagged "json") holding such a
// document is written again as a "json" block; then every JSON string pair whose key looks
// secret gets the value "[redacted]".
std::string redact_message_content(std::string_view content);

// The session as it is saved: each message's content, tool invocations' `args` and
// `result`, and each progress item's `args` (a `files` write first) and `result`.
void redact_session_for_save(StoredChatSession& session);

}  // namespace halvet
