#pragma once
// Running a one-shot model call beside a chat turn: the caller's stop token and an optional
// deadline bound it, and the caller learns which of four ways it ended (a value, an error
// text, cancelled, timed out). Also the wait between retries, which tests replace.
//
// The call runs on the caller's thread with a token of its own, stopped when the caller's
// token is stopped or when the deadline passes; the HTTP request and every retry wait watch
// that token, so an interrupted call returns within a second and leaves no request behind.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "infra/cancel.h"
#include "infra/json.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

// How long the turn's callers give their side calls.
inline constexpr std::chrono::milliseconds kMissionRouterDeadline{6'000};
inline constexpr std::chrono::milliseconds kMissionProgressDeadline{10'000};
inline constexpr std::chrono::milliseconds kHistorySummaryDeadline{20'000};

enum class SideCallEnd { value, error, cancelled, timed_out };

template <class T>
struct SideCallOutcome {
  SideCallEnd end = SideCallEnd::error;
  std::optional<T> value;  // set for SideCallEnd::value only
  std::string error;       // set for SideCallEnd::error only

  static SideCallOutcome of(Result<T> result) {
    SideCallOutcome out;
    if (result) {
      out.end = SideCallEnd::value;
      out.value = std::move(*result);
    } else {
      out.error = std::move(result.error());
    }
    return out;
  }
  static SideCallOutcome ended(SideCallEnd end) {
    SideCallOutcome out;
    out.end = end;
    return out;
  }
  bool has_value() const { return end == SideCallEnd::value; }
};

// Runs `call` with a token that stops when `caller` stops or `deadline` (from now) passes.
// Returns timed_out when the deadline passed before the call returned, cancelled when the
// caller's token was stopped (or `reported_cancelled` says the call ended on its token),
// else value: the call finished on its own. The typed form below is the one to use; it
// turns the call's Result into a value or an error text.
SideCallEnd run_side_call(std::stop_token caller, std::optional<std::chrono::milliseconds> deadline,
                          const std::function<void(std::stop_token)>& call,
                          const std::function<bool()>& reported_cancelled);

template <class T, class F>
SideCallOutcome<T> run_side_call(std::stop_token caller, std::optional<std::chrono::milliseconds> deadline,
                                 F&& call) {
  std::optional<Result<T>> result;
  const SideCallEnd end = run_side_call(
      std::move(caller), deadline, [&](std::stop_token stop) { result.emplace(call(std::move(stop))); },
      [&] { return result && !*result && is_request_cancelled(result->error()); });
  if (end != SideCallEnd::value && end != SideCallEnd::error) return SideCallOutcome<T>::ended(end);
  return SideCallOutcome<T>::of(std::move(*result));
}

// Waits `delay` between attempts, or less when `stop` is stopped; false when stopped.
// Goes through a replaceable hook (sleep_for by default).
bool side_call_wait(std::chrono::milliseconds delay, std::stop_token stop);

// ---- One-shot text requests of the OpenAI-compatible and Anthropic providers ----------
// (Gemini goes through gemini_complete.)

// "{base}/chat/completions" (openai) or "{base}/messages" (anthropic), trailing "/" of the
// base removed.
std::string oneshot_endpoint(LlmProvider provider, std::string_view base_url);
// build_openai_request or build_anthropic_request of the four values.
Json oneshot_body(LlmProvider provider, std::string_view model, std::string_view system_text,
                  std::string_view user_text, std::uint32_t max_tokens);
// openai_response_text (nothing when the reply has no text) or anthropic_response_text
// (always a text, possibly empty) of a reply.
std::optional<std::string> oneshot_reply_text(LlmProvider provider, const Json& reply);

using SideCallWait = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
// Tests: replaces the wait (an empty function restores sleep_for) and returns the old one.
SideCallWait set_side_call_wait(SideCallWait wait);

}  // namespace halvet
