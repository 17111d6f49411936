/*
 * Carries one images call from its JSON arguments to a saved session: run_images_route unpacks the
 * dispatcher's call, ImagesToolArgs reads the arguments, and run_images_tool branches on the
 * normalized action. Both branches work on the caller's LiveSessionRuntime in place and share one
 * ending, which passes a clone to the session table and then saves the state. An analyze call
 * takes its session's gate from a process-wide registry before it refreshes the runtime, and keeps
 * it until the save is over; inspect takes no gate.
 */
#include "tools/images/images_tool.h"

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/session/session_folders.h"
#include "tools/images/images_analyze.h"
#include "tools/images/image_sources.h"

namespace halvet {

namespace {

// Holds gates weakly, so a gate dies with its last caller while its key stays in the map for the
// next call to refill.
struct GateRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<AnalysisGate>> gates;
};

GateRegistry& gate_registry() {
  static GateRegistry* registry = new GateRegistry();  // never destroyed: calls may run during exit
  return *registry;
}

// Releases a taken permit on every way out of the call.
class GatePermit {
 public:
  // Expects a gate whose acquire has already returned true; nothing is acquired here.
  explicit GatePermit(std::shared_ptr<AnalysisGate> gate) : gate_(std::move(gate)) {}
  ~GatePermit() {
    if (gate_) gate_->release();
  }
  // A copy would release the same permit a second time and let two analyses run at once.
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;

 private:
  std::shared_ptr<AnalysisGate> gate_;
};

// Unicode white space trimmed, then A-Z lower-cased; nothing else changes.
std::string normalized_action(std::string_view action) {
  std::string out(trim(action));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One source that does not resolve fails the whole call and drops the items gathered so far. A
// source named twice gives two items and counts twice.
Result<Json> run_inspect(LiveSessionRuntime& runtime, const ImagesToolArgs& args, std::string_view mode) {
  if (args.images.empty()) return fail("At least one image is required");
  Json items = Json::array();
  std::size_t previewable = 0;
  for (const std::string& source : args.images) {
    auto asset = resolve_image_source(runtime, source, mode);
    if (!asset) return fail(std::move(asset.error()));
    Json item = image_asset_item_json(*asset);
    if (item["previewable"] == true) ++previewable;
    items.push_back(std::move(item));
  }
  Json result = Json::object();
  result["action"] = "inspect";
  result["total"] = items.size();
  result["previewable_count"] = previewable;
  result["items"] = std::move(items);
  return result;
}

}  // namespace

Result<ImagesToolArgs> ImagesToolArgs::from_json(const Json& value) {
  ImagesToolArgs args;
  std::optional<std::string> action;
  JsonObjectReader in(value, "struct ImagesToolArgs");
  in.optional("action", action)
      .optional("continuation_state_id", args.continuation_state_id)
      .optional("images", args.images)
      .optional("instruction", args.instruction)
      .optional("mode", args.mode)
      .optional("scope_kind", args.scope_kind)
      .optional("selection_reason", args.selection_reason);
  if (Status read = in.finish(); !read) return fail(std::move(read.error()));
  // An absent action fails here, but an empty string passes and is refused later as an unsupported
  // action.
  if (!action) return fail(json_missing_field("action"));
  args.action = std::move(*action);
  return args;
}

bool AnalysisGate::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate is tested once more after a stop, so a free gate is taken even when stop was
  // already requested; false means another call still holds it.
  if (!released_.wait(lock, stop, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void AnalysisGate::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

std::shared_ptr<AnalysisGate> analysis_lock_for(std::string_view key) {
  std::string name(trim(key));
  if (name.empty()) name = "__default__";
  GateRegistry& registry = gate_registry();
  std::lock_guard lock(registry.mutex);
  // A new key gets an empty weak pointer, which locks to null just like an expired one, so both
  // cases go on to make a gate.
  std::weak_ptr<AnalysisGate>& entry = registry.gates[name];
  if (auto gate = entry.lock()) return gate;
  auto gate = std::make_shared<AnalysisGate>();
  entry = gate;
  return gate;
}

Result<Json> run_images_tool(const Json& arguments, SessionTable& sessions, const std::string& session_id,
                             LiveSessionRuntime& runtime, std::stop_token stop) {
  auto args = ImagesToolArgs::from_json(arguments);
  if (!args) return fail(std::move(args.error()));
  const std::string action = normalized_action(args->action);
  const std::string mode = args->mode.value_or("auto");

  // Declared outside the branch so that the permit lasts through the save below; the next analyze
  // then starts from stored state.
  std::optional<GatePermit> permit;
  if (action == "analyze") {
    std::shared_ptr<AnalysisGate> gate = analysis_lock_for(session_id);
    if (!gate->acquire(stop)) return fail(std::string(kRequestCancelled));
    permit.emplace(std::move(gate));
    // Must follow the wait: the runtime passed in may predate what the previous analyze of this
    // session stored.
    runtime = ensure_session_folder(sessions, session_id);
  }

  Result<Json> result = fail(std::string());
  if (action == "inspect") {
    result = run_inspect(runtime, *args, mode);
  } else if (action == "analyze") {
    ImagesAnalyzeRequest request{mode,
                                 args->images,
                                 args->instruction,
                                 args->scope_kind,
                                 args->selection_reason,
                                 args->continuation_state_id};
    result = run_images_analyze(runtime, session_id, request, stop);
    if (result) (*result)["action"] = "analyze";
  } else {
    return fail(concat("Invalid images action: ", args->action, ". Supported actions: inspect, analyze"));
  }
  if (!result) return result;

  sync_session_context(sessions, session_id, clone_session_runtime(runtime));
  if (Status saved = save_session_runtime_state(runtime); !saved) return fail(std::move(saved.error()));
  return result;
}

Result<Json> run_images_route(const ToolHandlerCall& call, std::stop_token stop) {
  if (call.sessions == nullptr || !call.arguments || !call.session_id || call.session_runtime == nullptr)
    return fail("TOOL_NOT_AVAILABLE: images has no session table");
  return run_images_tool(*call.arguments, *call.sessions, *call.session_id, *call.session_runtime, std::move(stop));
}

}  // namespace halvet
