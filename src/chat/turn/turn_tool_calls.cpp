// The tool calls of one model reply, strictly one after another: the call's outcome and
// its payload side effects, its completion with the stop check and the rejected-approval
// ending, then its stored artifact, envelope and the result part queued for the model.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "chat/turn/citation_diagnostics.h"
#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/evidence_capture.h"
#include "chat/evidence/search_metrics.h"
#include "chat/turn/chat_turn.h"
#include "chat/turn/fixed_replies.h"
#include "chat/turn/package_repair.h"
#include "chat/tool_calls/loop_guards.h"
#include "chat/tool_calls/runtime_snapshot.h"
#include "chat/tool_calls/tool_payloads.h"
#include "chat/tool_calls/tool_completion.h"
#include "chat/requests/chat_manager.h"
#include "chat/progress_pack/turn_context_index.h"
#include "chat/progress_pack/turn_diagnostics.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "documents/document_fetch_runtime.h"
#include "mcp/mcp_result.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_normalize.h"
#include "tools/results/search_counts.h"
#include "tools/results/search_provenance.h"
#include "tools/results/search_rows.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_result_category.h"
#include "tools/results/tool_result_forms.h"
#include "tools/results/tool_result_summary.h"
#include "tools/results/web_search_summary.h"
#include "tools/results/followup_bundle.h"
#include "tools/web_fetch/search_replay.h"

namespace halvet {

// The call kind decides first, and only Other falls through to the name table, where the match is
// exact and case-sensitive: "python" gives "code_execution", while "Python" gives "unknown". The
// views point at string literals, so they stay valid after the call.
std::string_view tool_call_category(ToolCallKind kind, std::string_view tool_name) {
  switch (kind) {
    case ToolCallKind::StructuredSearch: return "structured_search";
    case ToolCallKind::ContentFetch: return "content_fetch";
    case ToolCallKind::WebSearch: return "web_search";
    case ToolCallKind::Other: break;
  }
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {"ask", "user_interaction"},     {"user", "user_profile"},         {"files", "file_system"},
      {"skills", "skill_management"},  {"python", "code_execution"},     {"web_fetch", "content_fetch"},
      {"scheduler", "scheduler"},      {"tool_result_read", "result_read"},
  };
  for (const auto& [name, category] : kByName)
    if (name == tool_name) return category;
  return "unknown";
}

namespace {

// The rejection an approval prompt returns when the user declined the proposed change.
bool is_rejected_mutation(const Json& result) {
  // All three fields must agree before run_one_tool_call ends the turn on this result. The status
  // is compared trimmed and without ASCII case, the message trimmed but otherwise exactly, so an
  // ordinary failure that merely has success false doesn't count.
  if (!result.is_object()) return false;
  const auto success = result.find("success");
  const auto status = result.find("status");
  const auto message = result.find("message");
  return success != result.end() && success->is_boolean() && !success->get<bool>() && status != result.end() &&
         status->is_string() && ascii_iequals(trim(status->get_ref<const std::string&>()), "rejected") &&
         message != result.end() && message->is_string() &&
         trim(message->get_ref<const std::string&>()) == "User rejected the proposed mutation.";
}

// The web search of an MCP tool: its rows, query and counts in the result, and the rows
// saved as a bundle unless the result already names its files.
void apply_web_search_side_effect(ChatTurnState& turn, const LlmToolCall& call, Json& result) {
  // Measured from the start of run_one_tool_call, so the time recorded in the bundle covers the
  // tool run itself and not just this extraction.
  const std::uint64_t elapsed_ms = elapsed_ms_since(turn.call_started_at);
  const Json* arguments = arguments_or_null(call.arguments);
  const std::optional<WebSearchRows> found = extract_search_result_rows(call.name, arguments, result);
  if (!found) return;
  std::string query;
  if (found->query) {
    // The query found with the rows wins over the one in the call's arguments. With neither, the
    // query stays empty and the rows are still kept.
    query = *found->query;
  } else if (auto asked = first_nonempty_string_field(call.arguments, {"query"})) {
    query = std::move(*asked);
  }
  Json rows = Json::array();
  for (const WebResultRow& row : found->rows) rows.push_back(row.meta);
  // The total falls back to the returned count when the tool named no match total: 10 rows without
  // a total are saved as 10 of 10.
  const std::uint64_t total = found->matched_total.value_or(found->returned_count);

  std::optional<Result<SearchReplayBundle>> bundle;
  // The bundle is written here, while rows still holds its data, because the rows are moved into
  // the result further down. A result that isn't an object, such as a bare array of rows, also
  // gets its bundle. The total is clamped before narrowing: 5,000,000,000 becomes 4,294,967,295
  // instead of wrapping round.
  if (!result.is_object() || !result.contains("result_files")) {
    bundle = persist_web_search_bundle(turn.session.folder, call.id, call.arguments, query, "web",
                                       rows.get_ref<const Json::array_t&>(),
                                       static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)), elapsed_ms);
  }
  // The keys below need an object to live in, so any other result stays as the tool returned it.
  if (!result.is_object()) return;
  result["query"] = query;
  result["results"] = std::move(rows);
  result["returned_count"] = found->returned_count;
  if (found->matched_total) result["total_available"] = *found->matched_total;
  // Two layers are read here: an empty optional means no write was tried because the result
  // already had its files, and the inner Result tells whether a write that was tried succeeded. A
  // failed write only adds a warning, and the rows stay in the result.
  if (!bundle) return;
  if (*bundle) {
    merge_search_replay_keys(result, **bundle);
  } else {
    push_payload_warning(result, "web_search_bundle_write_failed: " + bundle->error());
  }
}

// Accepts a null pointer, so a json_member lookup can be passed straight in. Unsigned numbers are
// tested first, so a value beyond the signed range isn't read as a negative one. -1 and 2.0 are
// both refused.
bool is_count_value(const Json* value) {
  return value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0));
}

// A structured search of an MCP tool becomes the search-count record, unless it already
// reads as one with its files or source identities.
void normalize_structured_search(const LlmToolCall& call, Json& result) {
  if (!is_mcp_tool_name(call.name)) return;
  if (result.is_object()) {
    const Json* results = json_member(result, "results");
    // The result is kept only with a results array, a count and an anchor together. For example,
    // an empty results array with returned_count 0 and a bundle_dir stays as it is, while the same
    // array and count without any anchor go on to be rebuilt.
    const bool counted = is_count_value(json_member(result, "returned_count")) ||
                         is_count_value(json_member(result, "matched_total"));
    const bool anchored = result.contains("result_files") || result.contains("bundle_dir") ||
                          result.contains("retry_trace") || (results && rows_have_source_identity(*results));
    if (results && results->is_array() && counted && anchored) return;
  }
  // The record replaces the whole result, not just some keys. When no search can be read from the
  // call, the result is left untouched.
  if (auto record = extract_search_query(arguments_or_null(call.arguments), result))
    result = summary::build_search_count_record(*record);
}

// A manifest_path, or a single row with one of the path keys, is enough.
// materialize_fetched_documents then leaves the result alone, which keeps it from copying the
// documents a second time.
bool names_session_copies(const Json& result) {
  if (!result.is_object()) return false;
  if (result.contains("manifest_path")) return true;
  const Json* results = json_member(result, "results");
  if (!results || !results->is_array()) return false;
  return std::any_of(results->begin(), results->end(), [](const Json& row) {
    return row.is_object() && (row.contains("session_file_path") || row.contains("file_path") || row.contains("saved_to"));
  });
}

// A missing, negative or fractional member counts as 0, so it can never win the std::max
// comparisons in materialize_fetched_documents over a count already read.
std::uint64_t count_member_or_zero(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return is_count_value(member) ? member->get<std::uint64_t>() : 0;
}

// The figures a fetch registered in the working copy join the session: the turn's own
// runtime, which the turn saves, and the live record the images tool reads, under the
// session table's lock. Failed rows' figures too: their refs stay resolvable.
void adopt_fetched_figures(ChatTurnState& turn, const LiveSessionRuntime& working) {
  // The turn's own runtime is updated before the lock is taken and whether or not a live record
  // exists. A ref that is already known gets the newer asset.
  for (const auto& [ref, asset] : working.image_assets) turn.session.image_assets.insert_or_assign(ref, asset);
  if (turn.chat_manager == nullptr) return;
  SessionTable& table = turn.chat_manager->sessions;
  // Held over both the lookup and the writes, since the iterator and the record behind it belong
  // to the shared table. If the session is no longer in the table, only the turn's copy keeps the
  // figures.
  std::lock_guard lock(table.mutex);
  const auto live = table.sessions.find(turn.session_id);
  if (live == table.sessions.end()) return;
  for (const auto& [ref, asset] : working.image_assets) live->second.image_assets.insert_or_assign(ref, asset);
}

// The documents of a patent or paper fetch of an MCP tool, copied into the session.
void materialize_fetched_documents(ChatTurnState& turn, const LlmToolCall& call, Json& result) {
  if (!is_mcp_tool_name(call.name) || names_session_copies(result)) return;
  const std::optional<FetchResultCounts> counts = read_fetch_result_counts(arguments_or_null(call.arguments), result);
  if (!counts) return;
  // Rows without a stated key type are treated as fetched by URL.
  const std::string key_type = counts->key_type.value_or("url");
  std::vector<std::string> keys = counts->keys;
  // Without keys in the counts, the rows supply them in row order, trimmed and with blank ones
  // dropped.
  if (keys.empty()) {
    for (const FetchResultRow& row : counts->rows) {
      const std::string_view key = trim(row.key);
      if (!key.empty()) keys.emplace_back(key);
    }
  }
  // Only a JSON true asks for images; the string "true" or the number 1 does not.
  const Json* include = json_member(call.arguments, "include_images");
  const bool include_images = include && include->is_boolean() && include->get<bool>();
  // The fetch works on a snapshot, so a failure below returns before anything reaches the session,
  // and figures registered by then are dropped with the copy. The tool's own result then goes on
  // with a warning added.
  LiveSessionRuntime working = build_runtime_state_snapshot(turn.session);
  auto materialized = materialize_document_fetch(working, call.name, key_type, keys, include_images, counts->rows);
  if (!materialized) {
    push_payload_warning(result, "patent_paper_fetch_materialize_failed: " + materialized.error());
    return;
  }
  adopt_fetched_figures(turn, working);
  Json value = std::move(*materialized);
  if (value.is_object()) {
    // Each count takes the larger of what the tool reported and what the copying reported. If the
    // tool counted 5 documents and the new value says 3, or has no total at all, the total stays
    // 5.
    value["total"] = std::max(counts->total, count_member_or_zero(value, "total"));
    value["success_count"] = std::max(counts->success_count, count_member_or_zero(value, "success_count"));
    value["failed_count"] = std::max(counts->failed_count, count_member_or_zero(value, "failed_count"));
  }
  // The materialized value replaces the tool's result entirely, so the summary, artifact and
  // envelope built later all describe the session's copies.
  result = std::move(value);
}

// The handle keys of a summary taken before the call's output handles were published.
void refresh_summary_handles(Json& summary, const Json& result) {
  // A summary that never counted handles is left without these keys; only one that already has
  // them is brought up to date.
  if (!summary.is_object() || !summary.contains("path_handles_count")) return;
  summary::PathHandlesSample handles = summary::path_handles_summary(result, 4);
  summary["path_handles_count"] = handles.count;
  summary["path_handles_sample"] = Json(std::move(handles.sample));
  // The note is removed as soon as there are handles, so the summary doesn't carry it beside a
  // positive count.
  if (handles.count > 0) summary.erase("path_handles_note");
}

// Builds the envelope on the worker pool from a snapshot of the session; when the lane
// throws or is dropped the envelope is built here from the live session instead.
Json build_envelope_with_lane(ChatTurnState& turn, const LlmToolCall& call, const Json& result,
                              const std::optional<PersistedToolResultArtifact>& stored) {
  auto promise = std::make_shared<std::promise<Json>>();
  std::future<Json> delivered = promise->get_future();
  // This thread waits for the lane's answer (or for the dropped task's broken promise), so
  // the task reads the call, its result and the stored record in place: a large result is
  // never copied for it.
  spawn([promise, builder = turn.lane_envelope_builder, snapshot = build_runtime_state_snapshot(turn.session),
         request_id = turn.request_id, step = turn.current_step, call = &call, result = &result,
         stored = &stored](std::stop_token) {
    // Whatever the builder throws travels through the promise and is thrown again by get() on the
    // waiting thread, where it selects the inline fallback.
    try {
      promise->set_value(builder(snapshot, request_id, step, *call, *result, *stored));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  std::string error;
  try {
    return delivered.get();
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "payload lane task failed";
  }
  write_log_line(kLogInfo, "[context] tool_result payload lane failed for request=" + turn.request_id +
                               " step=" + std::to_string(turn.current_step) + " tool=" + call.name +
                               " id=" + call.id + ": " + error + ". Falling back to inline lane.");
  // The fallback uses the same call, result and stored record, but reads the live session, which
  // this thread may do because it is the one running the turn. An exception thrown here is not
  // caught and leaves the function.
  return build_tool_result_envelope(turn.session, turn.request_id, turn.current_step, call, result, stored);
}

// Stores the call's result, builds its envelope and queues the result part for the model.
// A stop requested meanwhile ends the work at the next stage: false, nothing queued.
bool persist_tool_result(ChatTurnState& turn, const ToolCallOutcome& outcome, const Json& result, bool failed,
                         ToolContinuityRecord step_record) {
  const LlmToolCall& call = outcome.tool_call;
  const std::uint32_t step = turn.current_step;
  const std::string where = "request=" + turn.request_id + " step=" + std::to_string(step) + " tool=" + call.name +
                            " id=" + call.id;
  const ToolResultCategory category = classify_result_category(call.name, call.arguments, result);

  ToolResultArtifactInputs inputs;
  // A call counts as MCP by its resolved target or by its name alone. The server, original name
  // and role are filled in only when there is a target.
  const bool mcp = outcome.mcp_target.has_value() || is_mcp_tool_name(call.name);
  if (const auto& target = outcome.mcp_target) {
    inputs.mcp_server_name = target->server_name;
    inputs.mcp_original_name = target->original_name;
    inputs.mcp_role = std::string(mcp_tool_role_spelling(target->role));
  }
  inputs.schema_fingerprint = outcome.schema_fingerprint;
  // The handles are read after run_one_tool_call has published the call's output, so the
  // artifact's inputs reflect the result in its final form.
  if (result.is_object()) {
    const auto handles = result.find("path_handles");
    if (handles != result.end() && handles->is_array()) inputs.path_handles = summary::collect_handle_strings(*handles);
  }
  const std::vector<std::string> output_paths = normalize_result_paths(call.name, call.arguments, result);
  inputs.output_paths = output_paths;
  const std::stop_token& stop = turn.stop;
  // The stop is checked between stages, not inside them. An artifact written before a later stop
  // is not removed here; the call just leaves no result part.
  if (stop.stop_requested()) return false;

  // A failed write is logged but doesn't fail the call: stored stays empty, the envelope is built
  // without an artifact, and the evidence and metrics steps are skipped.
  std::optional<PersistedToolResultArtifact> stored;
  if (auto persisted = persist_tool_result_artifact(turn.session, turn.request_id, step, call.id, call.name,
                                                    mcp ? "mcp" : "builtin", result, failed, inputs)) {
    stored = std::move(*persisted);
  } else {
    write_log_line(kLogInfo, "[tool-results] Failed to persist artifact for " + where + ": " + persisted.error());
  }

  if (stop.stop_requested()) return false;
  Json envelope = build_envelope_with_lane(turn, call, result, stored);
  if (stop.stop_requested()) return false;

  // Only the top-level key names go into the log, joined as in "id, data", and not their values.
  // The event is a warning and changes neither the result nor the envelope.
  if (auto keys = mcp_payload_key_list(call.name, call.arguments, result)) {
    std::string fields;
    for (const std::string& key : *keys) fields += (fields.empty() ? "" : ", ") + key;
    emit_log_event(kLogWarn, "mcp.tool_result.unrecognized_payload",
                   Json{{"request_id", turn.request_id},
                        {"step", step},
                        {"tool_name", call.name},
                        {"top_level_fields", fields},
                        {"hint", "result not recognized as content (no structuredContent / content[].text) -> "
                                 "delivered as a receipt requiring read-back; return standard MCP content to "
                                 "inline it"}});
  }
  // The result's cited-count signal counts whether or not it was stored; its evidence and
  // search metrics only when it was. The units are registered even when writing them
  // failed, so the answer can still cite what the model saw.
  build_citation_diagnostics(turn.evidence.diagnostics, call.name, result);
  if (stored) {
    const EvidenceSession evidence_session{turn.session.session_id, turn.session.folder};
    // Citation and metric units are both tied to the artifact's reference, which is why they need
    // a stored artifact. They are written first and moved into the turn's lookup afterwards, since
    // the write still reads them.
    std::vector<ArtifactCitationUnit> citation_units =
        capture_tool_evidence(evidence_session, {call.name, call.arguments}, result, stored->artifact_ref);
    std::vector<ArtifactMetricUnit> metric_units =
        record_search_metrics(call.name, call.arguments, result, stored->artifact_ref, stored->manifest.tool_call_id);
    if (auto units = write_artifact_unit_records(turn.session, stored->artifact_ref, citation_units, metric_units);
        !units)
      write_log_line(kLogInfo, "[evidence] Failed to persist artifact units for " + stored->artifact_ref + ": " +
                                   units.error());
    record_tool_result_sources(turn.evidence.lookup, turn.request_id, step, std::move(citation_units),
                               std::move(metric_units));
  }

  // The last stop check. From here on the bundle, the result part, the step record and the output
  // paths are completed together, so a later stop doesn't leave a queued part without its record.
  if (stop.stop_requested()) return false;
  // The object test comes first because value() throws on any other JSON type. An absent mode
  // reads as null and so counts as not being a runtime state.
  const bool runtime_state = envelope.is_object() && envelope.value("mode", Json()) == "tool_runtime_state_v1";
  if (!runtime_state) {
    // Every tool call leaves a follow-up bundle in the session folder, so the model can
    // re-read the full result after the conversation has compacted it.
    if (auto bundle = write_followup_bundle(turn.session, turn.request_id, step, call, result, envelope)) {
      // The bundle's references go to two places, the stored manifest and the envelope, and the
      // envelope must receive them before it is moved into the result part below. A failed
      // manifest update is logged, and the envelope still gets its references.
      if (stored) {
        if (auto refs = update_artifact_manifest_refs(turn.session, stored->artifact_ref, *bundle); !refs)
          write_log_line(kLogInfo, "[tool-followup-bundle] Failed to persist bundle refs for artifact " +
                                       stored->artifact_ref + ": " + refs.error());
      }
      attach_followup_bundle_refs(envelope, *bundle);
    } else {
      write_log_line(kLogInfo, "[tool-followup-bundle] Failed to write bundle for " + where + ": " + bundle.error());
    }
  }

  // The error flag is either true or left unset; a successful call doesn't send an explicit false.
  turn.step_tool_results.push_back(
      LlmContentPart::tool_result(call.id, std::move(envelope), failed ? std::optional<bool>(true) : std::nullopt));
  // The step's record (none for a state result) and the turn's diagnostic, in one write.
  std::optional<ToolContinuityRecord> index_record;
  // For a state result the step record is dropped, but the turn's diagnostic is still written.
  if (category != ToolResultCategory::state_result) index_record = std::move(step_record);
  const PreparedTurn& setup = turn.setup;
  const TurnIndexUpdate indexed = record_turn_step_and_diagnostic(
      turn.session, index_record,
      new_step_turn_diagnostic(turn.request_id, step, setup.routing_decision, setup.budgets.effective_phase_graph,
                               setup.budgets.effective_evidence_mode, setup.runtime_signals));
  if (!indexed.record)
    write_log_line(kLogInfo, "[progress] Failed to append continuity record: " + indexed.record.error());
  if (!indexed.diagnostic)
    write_log_line(kLogInfo, "[progress] Failed to upsert turn diagnostic: " + indexed.diagnostic.error());
  // Paths are added once for the whole turn and keep the order in which they first appeared, so
  // two calls that write the same file leave one entry.
  for (const std::string& path : output_paths) {
    if (std::find(turn.turn_output_paths.begin(), turn.turn_output_paths.end(), path) == turn.turn_output_paths.end())
      turn.turn_output_paths.push_back(path);
  }
  return true;
}

}  // namespace

// The context borrows the messages, tool definitions, session, guards and enabled tools by
// pointer. They must outlive it and stay in place while the call runs, so don't pass temporaries.
ToolCallContext turn_tool_call_context(ChatTurnState& turn, const std::vector<LlmMessage>& messages,
                                       const std::set<std::string>& enabled_tools, std::uint32_t step) {
  ToolCallContext context;
  context.emit = turn.emit;
  context.app = turn.app;
  context.chat_manager = turn.chat_manager;
  context.session_id = turn.session_id;
  context.request_id = turn.request_id;
  context.step = step;
  context.messages = &messages;
  context.tools = &turn.tool_definitions;
  context.runtime = &turn.session;
  context.mcp_state_path = turn.mcp_state_file;
  context.loop_guard = &turn.tool_loop_guard;
  context.discovery_guard = &turn.mcp_discovery_guard;
  context.stop = turn.stop;
  context.enabled_tools = &enabled_tools;
  context.language = turn.reply_language;
  context.model_id = turn.llm_config.chat.model;
  context.requested_model_id = turn.requested_model_id;
  if (turn.tool_route_stand_in) {
    context.dispatch = [stand_in = turn.tool_route_stand_in](const ToolDispatchRequest& request, std::stop_token stop) {
      return execute_tool_call_for_tests(request, stand_in, std::move(stop));
    };
  }
  return context;
}

// Like the context, the result borrows: the outcome's call, result and shown_result are held by
// address and must stay alive and unmoved until finish_tool_call has read them. The failed flag
// comes from the status text alone and is set for exactly "error".
ToolCallFinish turn_tool_call_finish(ChatTurnState& turn, std::uint32_t step, const ToolCallOutcome& outcome,
                                     const Json& result, const Json& shown_result, std::string_view status,
                                     MonoTime started, std::string action) {
  ToolCallFinish finish;
  finish.runtime = &turn.session;
  finish.services = &turn.services();
  finish.session_id = turn.session_id;
  finish.request_id = turn.request_id;
  finish.step = step;
  finish.call = &outcome.tool_call;
  finish.mcp_target = outcome.mcp_target;
  finish.result = &result;
  finish.shown_result = &shown_result;
  finish.status_text = std::string(status);
  finish.failed = status == "error";
  finish.started = started;
  finish.action = std::move(action);
  finish.model_id = turn.llm_config.chat.model;
  finish.requested_model_id = turn.requested_model_id;
  return finish;
}

// Takes one call from execution to its queued result. It returns proceed when the result part is
// queued, finished when a rejected approval has ended the turn, and an error when the call could
// not run or a stop was requested. The steps build on each other: reshape the result, summarize
// it, publish its handles, complete the call, then store it.
PhaseResult run_one_tool_call(ChatTurnState& turn, const LlmToolCall& model_call) {
  turn.call_started_at = mono_now();
  const ToolCallContext context = turn_tool_call_context(turn, turn.conversation, turn.tool_names, turn.current_step);
  auto ran = run_tool_call(context, model_call);
  if (!ran) return fail(turn_error_text(ran.error()));
  ToolCallOutcome& outcome = *ran;
  // From here on the call carried by the outcome is used instead of model_call, so names, ids and
  // arguments agree across logs, artifact, envelope and result part.
  const LlmToolCall& call = outcome.tool_call;

  // The outcome and its payload side effects.
  turn.tool_sequence.push_back(call.name);
  turn.semantic_sequence.emplace_back(tool_call_category(outcome.call_kind, call.name));
  if (outcome.blocked_by) turn.guard_hits.push_back(*outcome.blocked_by);
  Json& result = outcome.result;
  bool failed = outcome.failed;
  // A result can report an error of its own although the run itself succeeded. It is then handled
  // as failed, which also skips the reshaping below.
  if (!failed && mcp_result_is_error(result)) {
    tool_error_message(result);
    failed = true;
  }
  if (!failed) {
    // Reshaping comes before the summary, so the digest, the status and everything stored later
    // are based on the changed result.
    switch (outcome.call_kind) {
      case ToolCallKind::WebSearch: apply_web_search_side_effect(turn, call, result); break;
      case ToolCallKind::StructuredSearch: normalize_structured_search(call, result); break;
      case ToolCallKind::ContentFetch: materialize_fetched_documents(turn, call, result); break;
      case ToolCallKind::Other: break;
    }
  }
  // The summary of the result as the tool returned it: the model reads it in the call's
  // envelope or receipt, the provenance pass builds on it and the continuity record keeps it.
  // A summary the tool wrote itself keeps its own keys.
  Json digest = summary::summarize_tool_result(call.name, call.arguments, result);
  if (result.is_object()) {
    auto own = result.find("result_summary");
    if (own != result.end() && own->is_object()) {
      summary::merge_json_object(*own, Json(digest));
    } else if (digest.is_object()) {
      // A copy goes into the result because the digest itself is still needed for the completion.
      // The two are separate values from here on, which is why both are refreshed after
      // publishing.
      result["result_summary"] = digest;
    }
    // Guidance is built from the result with its summary already in place, and when there is any,
    // it takes that summary's place.
    if (auto guidance = summary::build_search_provenance_guidance(call.name, arguments_or_null(call.arguments), result))
      result["result_summary"] = std::move(*guidance);
  }
  const std::string status(tool_result_status(result, failed));
  if (outcome.skill_authoring) {
    record_skill_creator_outcome(turn.session, turn.request_id, turn.current_step,
                                 SkillAuthoringNote{outcome.skill_authoring->action, outcome.skill_authoring->skill_name},
                                 result, failed);
  }
  // Publishing may change the result, so the handle figures in summaries taken earlier are out of
  // date once a file has been published. The refresh below corrects them.
  const std::size_t published = publish_tool_output_handles(result, call.id, call.name, turn.session, turn.stop);
  if (turn.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  // A broker's result that published no file must not lead the model to the files tool.
  if (published == 0 && outcome.mcp_target && outcome.mcp_target->role_groups->broker_like)
    mark_no_published_handles(result);
  if (published > 0) {
    refresh_summary_handles(digest, result);
    if (result.is_object() && result.contains("result_summary")) refresh_summary_handles(result["result_summary"], result);
  }

  // Completion and the guards.
  if (turn.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  // The session table is reached through the chat manager, so without one this step is skipped and
  // the state lives on only in the turn.
  if (turn.chat_manager)
    persist_runtime_state_after_tool_call(turn.chat_manager->sessions, turn.session_id, turn.session);
  ToolCallFinish finish = turn_tool_call_finish(turn, turn.current_step, outcome, result, result, status,
                                                turn.call_started_at, tool_call_log_action(call));
  // Borrowed by address, so the digest must be refreshed before this point and stay alive through
  // finish_tool_call.
  finish.result_digest = &digest;
  ToolCallCompletion completion = finish_tool_call(finish);
  // The guards, the effective skill and the package repair follow-up are updated before the next
  // stop check, so a call that did run is counted even when the turn is then cancelled.
  record_tool_call_outcome(turn.tool_loop_guard, call, result, failed);
  record_effective_skill(turn.session, call, result, failed);
  sync_package_repair_follow_up(turn.session, turn.flow_context, call, result, failed);
  if (outcome.mcp_target) update_mcp_discovery_guard(turn.mcp_discovery_guard, call, result, failed, *outcome.mcp_target);
  if (turn.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  emit_chat_progress(turn.emit, turn.request_id, completion.progress);
  // The user's refusal ends the turn with a fixed reply. This comes after the completion and its
  // progress event but before persist_tool_result, so a rejected call gets no artifact and no
  // result part.
  if (is_rejected_mutation(result)) {
    emit_turn_done(turn, rejected_approval_reply_text(turn.reply_language, result), turn.current_step, 1,
                   "approval_rejected", false);
    return TurnFlow::finished;
  }

  // False means that a stop was requested; failed writes are logged inside and don't end the turn.
  // The completion's record is moved out last, after its progress has been sent.
  if (!persist_tool_result(turn, outcome, result, failed, std::move(completion.record)))
    return fail(std::string(kRequestCancelled));
  return TurnFlow::proceed;
}

// Runs the calls in the model's order and sends their results back as one user message, so three
// calls give one message with three parts. An error or a finished turn returns at once: the
// remaining calls don't run, and the parts queued so far never reach the conversation.
PhaseResult run_reply_tool_calls(ChatTurnState& turn, const std::vector<LlmToolCall>& calls) {
  turn.step_tool_results.clear();
  for (const LlmToolCall& call : calls) {
    auto flow = run_one_tool_call(turn, call);
    if (!flow) return flow;
    if (*flow == TurnFlow::finished) return flow;
  }
  turn.conversation.push_back(make_llm_message("user", std::move(turn.step_tool_results)));
  // The parts were handed over by move, which leaves the vector in an unspecified state, so it is
  // cleared before the next reply uses it.
  turn.step_tool_results.clear();
  return TurnFlow::proceed;
}

}  // namespace halvet
