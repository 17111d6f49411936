/*
 * Runs one call of the image analysis, either on images given with the request or on the next
 * batch of a stored continuation. A usable continuation id takes the second way; an unknown or
 * exhausted one falls back to a fresh batch if the request brings images and an instruction, with
 * a warning added to the result. A fresh batch may store a continuation in the session's runtime,
 * and each later batch replaces it with an advanced one. That write comes after the analysis has
 * succeeded, so a failed batch can be asked for again.
 */
#include "tools/images/images_analyze.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/time.h"
#include "tools/images/analysis_scope.h"
#include "tools/images/continuation_seed.h"
#include "tools/images/visual_policy.h"
#include "tools/images/continuation_refresh.h"
#include "tools/images/image_analysis_run.h"
#include "tools/images/image_sources.h"

namespace halvet {

namespace {

constexpr std::string_view kAnalyzeLabel = "images.analyze";

// Blank text counts as absent, so callers need to test just for a value.
std::optional<std::string> analyze_nonblank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Table A's outcome for an id that is unknown or exhausted: the error text, or none when
// a fresh batch runs with `warning` added.
std::optional<std::string> unusable_state_outcome(const ImagesAnalyzeRequest& request, bool instruction_given,
                                                  std::string_view id, bool found, std::vector<std::string>& warnings) {
  // found tells an exhausted id from an unknown one and changes only the wording. What happens
  // depends on the request: without images it is an error, with images but no instruction another
  // error, and with both a warning is added and the caller starts a fresh batch.
  const bool images_given = !request.images.empty();
  if (!images_given) {
    return found ? concat("No remaining images for continuation_state_id=", id,
                          ". Start a new figure scope if you need more analysis.")
                 : concat("Unknown continuation_state_id: ", id, ". Start a fresh image analysis batch first.");
  }
  if (!instruction_given) {
    return found ? concat("No remaining images for continuation_state_id=", id,
                          ". Fresh image analysis requires a non-empty instruction when images are provided.")
                 : concat("Unknown continuation_state_id: ", id,
                          ". Fresh image analysis requires a non-empty instruction when images are provided.");
  }
  warnings.push_back(found ? concat("Ignored exhausted continuation_state_id=", id,
                                    " and started a fresh image batch because explicit images were provided.")
                           : concat("Ignored invalid continuation_state_id=", id,
                                    " and started a fresh image batch because explicit images were provided."));
  return std::nullopt;
}

Result<Json> shaped_result(Json analysis, const ImageAnalysisBatchPlan& plan, const std::vector<std::string>& warnings) {
  // Annotated first, so that the warnings are merged into the payload that is returned.
  auto shaped = annotate_analysis_payload(std::move(analysis), plan);
  if (!shaped) return fail(std::move(shaped.error()));
  merge_result_warnings(*shaped, warnings);
  return std::move(*shaped);
}

Result<Json> run_fresh_batch(LiveSessionRuntime& runtime, const std::string& session_id,
                             const ImagesAnalyzeRequest& request, const std::optional<std::string>& instruction,
                             const std::vector<std::string>& warnings, std::stop_token stop) {
  if (!instruction) return fail("images.analyze requires a non-empty instruction");
  auto images = resolve_analyze_sources(runtime, request.mode, request.images, kAnalyzeLabel);
  if (!images) return fail(std::move(images.error()));
  // A skipped batch returns before the scope is resolved, so it runs no analysis and stores no
  // continuation, yet still carries the warnings.
  if (needs_explicit_visual_request(*images, *instruction)) {
    Json skipped = generated_visual_skip_result(*images);
    merge_result_warnings(skipped, warnings);
    return skipped;
  }
  std::vector<std::string> sources;
  sources.reserve(images->size());
  for (const ResolvedAnalysisImage& image : *images) sources.push_back(image.original_source);
  auto scope = resolve_analysis_scope(runtime, request.scope_kind, sources);
  if (!scope) return fail(std::move(scope.error()));
  const std::string reason =
      analyze_nonblank_text(request.selection_reason).value_or(default_selection_reason(scope->scope_kind));

  // Comes before the continuation is stored: a failed analysis leaves the runtime's continuations
  // as they were.
  auto analysis = run_image_analysis(runtime, session_id, *instruction, *images, stop);
  if (!analysis) return fail(std::move(analysis.error()));

  std::optional<ImageAnalysisContinuationState> state;
  std::uint64_t total = sources.size();
  // A continuation needs both a scope that goes beyond the given images and a matching manifest
  // item to take the rest from. Without one the total stays at the size of this batch.
  if ((scope->scope_kind == "full_sweep" || scope->scope_kind == "recommended") && scope->match) {
    state = continuation_state_from_manifest(scope->match->item, sources, scope->match->indices, scope->scope_kind,
                                             *instruction, reason);
    if (state) {
      runtime.image_analysis_continuations.insert_or_assign(state->continuation_state_id, *state);
      total = active_image_list(*state).size();
    }
  }
  // This is batch 1, and its size is both the next index and the opening size: 3 images from a
  // list of 8 give total 8, next index 3, opening 3.
  const ImageAnalysisBatchPlan plan =
      build_batch_plan(scope->scope_kind, reason, std::move(state), total, 1, sources.size(), sources.size());
  return shaped_result(std::move(*analysis), plan, warnings);
}

}  // namespace

// Uses the stored count when there is one, else works it out from the position, taking batches
// after the opening one as threes. With next_index 7 and no opening size, the opening is (6 % 3) +
// 1 = 1 and the count (7 - 1 + 2) / 3 + 1 = 3, for batches of 1, 3 and 3.
std::uint64_t continuation_batches_completed(const ImageAnalysisContinuationState& state) {
  if (state.batches_completed != 0) return state.batches_completed;
  const std::uint64_t total = active_image_list(state).size();
  if (total == 0) return 0;
  std::uint64_t opening = 0;
  if (state.opening_batch_size != 0) {
    opening = std::min(total, state.opening_batch_size);
  } else if (state.next_index == 0) {
    // Returns early because next_index - 1 below would wrap around at zero.
    return 1;
  } else {
    opening = std::min(total, ((state.next_index - 1) % 3) + 1);
  }
  // Also keeps the unsigned subtraction in the next line from wrapping.
  if (state.next_index <= opening) return 1;
  return (state.next_index - opening + 2) / 3 + 1;
}

Result<Json> run_images_analyze(LiveSessionRuntime& runtime, const std::string& session_id,
                                const ImagesAnalyzeRequest& request, std::stop_token stop) {
  std::vector<std::string> warnings;
  const std::optional<std::string> instruction = analyze_nonblank_text(request.instruction);
  const std::optional<std::string> id = analyze_nonblank_text(request.continuation_state_id);
  if (!id) return run_fresh_batch(runtime, session_id, request, instruction, warnings, stop);

  const auto stored = runtime.image_analysis_continuations.find(*id);
  if (stored == runtime.image_analysis_continuations.end()) {
    if (auto error = unusable_state_outcome(request, instruction.has_value(), *id, false, warnings))
      return fail(std::move(*error));
    return run_fresh_batch(runtime, session_id, request, instruction, warnings, stop);
  }
  // A copy, so that an error on the way leaves the stored state at its old position.
  ImageAnalysisContinuationState state = stored->second;
  if (state.next_index >= active_image_list(state).size()) {
    if (auto error = unusable_state_outcome(request, instruction.has_value(), *id, true, warnings))
      return fail(std::move(*error));
    return run_fresh_batch(runtime, session_id, request, instruction, warnings, stop);
  }

  // C. The continuation batch, on the copy; the stored state changes only at the end.
  if (Status refreshed = refresh_continuation_state(runtime, state); !refreshed) return fail(refreshed.error());
  // The refresh may have changed the image list, so the batch can turn out empty although the test
  // above found images left.
  const std::vector<std::string> batch = next_continuation_batch(state);
  if (batch.empty()) {
    if (auto error = unusable_state_outcome(request, instruction.has_value(), *id, true, warnings))
      return fail(std::move(*error));
    return run_fresh_batch(runtime, session_id, request, instruction, warnings, stop);
  }
  const std::string used_instruction = instruction.value_or(std::string(trim(state.last_instruction)));
  if (used_instruction.empty())
    return fail("images.analyze continuation requires an instruction or a stored prior instruction");
  auto kind = parse_scope_kind(request.scope_kind ? request.scope_kind : std::optional<std::string>(state.scope_kind));
  if (!kind) return fail(std::move(kind.error()));
  std::string reason = analyze_nonblank_text(request.selection_reason)
                           .value_or(state.selection_reason.value_or(
                               "Continuing the next patent figure batch from the active image analysis scope."));
  // Taken before next_index moves on, since the count may be worked out from it.
  const std::uint64_t batch_index = continuation_batches_completed(state) + 1;

  auto images = resolve_analyze_sources(runtime, "auto", batch, kAnalyzeLabel);
  if (!images) return fail(std::move(images.error()));
  // Skipping does not advance the stored state, so the same batch comes up again on the next call
  // with this id.
  if (needs_explicit_visual_request(*images, used_instruction)) {
    Json skipped = generated_visual_skip_result(*images);
    merge_result_warnings(skipped, warnings);
    return skipped;
  }
  auto analysis = run_image_analysis(runtime, session_id, used_instruction, *images, stop);
  if (!analysis) return fail(std::move(analysis.error()));

  // E. Advance and store the successor.
  const std::uint64_t total = active_image_list(state).size();
  state.next_index = std::min<std::uint64_t>(total, state.next_index + batch.size());
  // Settles an opening size for the successor: a stored one is kept within the total, a missing
  // one is worked out from the new position, so next_index 5 gives (4 % 3) + 1 = 2.
  if (total == 0) {
    state.opening_batch_size = 0;
  } else if (state.opening_batch_size != 0) {
    state.opening_batch_size = std::min(total, state.opening_batch_size);
  } else if (state.next_index != 0) {
    state.opening_batch_size = std::min(total, ((state.next_index - 1) % 3) + 1);
  } else {
    state.opening_batch_size = std::min<std::uint64_t>(total, 3);
  }
  state.batches_completed = batch_index;
  state.last_instruction = used_instruction;
  state.scope_kind = *kind;
  state.selection_reason = reason;
  state.updated_at = rfc3339_utc_offset(now());
  runtime.image_analysis_continuations.insert_or_assign(state.continuation_state_id, state);

  // Read out first because the call below moves state, and the order in which its arguments are
  // evaluated is not fixed.
  const std::uint64_t next_index = state.next_index;
  const std::uint64_t opening = state.opening_batch_size;
  const ImageAnalysisBatchPlan plan =
      build_batch_plan(*kind, std::move(reason), std::move(state), total, batch_index, next_index, opening);
  return shaped_result(std::move(*analysis), plan, warnings);
}

}  // namespace halvet
