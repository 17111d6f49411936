#pragma once
// The model's images tool: inspect turns image sources into session image references;
// analyze has the multimodal model look at up to three images (images_analyze.h). Analyze
// calls of one session run one at a time under a single-flight permit; the session's
// runtime is stored and saved after every successful call and never after a failed one.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/tool_call.h"

namespace halvet {

struct ImagesToolArgs {
  std::string action;
  std::vector<std::string> images;
  std::optional<std::string> mode;
  std::optional<std::string> instruction;
  std::optional<std::string> scope_kind;
  std::optional<std::string> selection_reason;
  std::optional<std::string> continuation_state_id;

  // Nulls read as absent, other keys are ignored; `action` is required.
  static Result<ImagesToolArgs> from_json(const Json& value);
};

// A lock with one permit whose wait watches a stop token.
class AnalysisGate {
 public:
  // False when `stop` was requested before the permit came.
  bool acquire(std::stop_token stop);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

// The single-flight lock of a key (trimmed; "__default__" when blank): the same lock for
// as long as any caller holds it. The registry's own mutex is never held during a wait.
std::shared_ptr<AnalysisGate> analysis_lock_for(std::string_view key);

// The tool call. Errors are the texts of the actions, of the argument reader, or of the
// runtime file's writer; a stop while waiting gives "E_REQUEST_CANCELLED".
Result<Json> run_images_tool(const Json& arguments, SessionTable& sessions, const std::string& session_id,
                             LiveSessionRuntime& runtime, std::stop_token stop = {});

// The dispatcher's images route: run_images_tool over the call's table, session and runtime.
Result<Json> run_images_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
