#include "chat/setup/memory_recall.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/semantic_memory/chat_fragments.h"
#include "chat/semantic_memory/memory_db.h"
#include "chat/semantic_memory/memory_state.h"
#include "chat/semantic_memory/recall.h"
#include "chat/semantic_memory/context_budgets.h"
#include "infra/llm/side_calls/embeddings.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/logger.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {

namespace {

std::string replace_or_keep(const Regex& regex, const std::string& text, std::string_view replacement) {
  auto replaced = regex.replace_all(text, replacement);
  return replaced ? std::move(*replaced) : text;
}

std::string cut_sanitized(const MemoryRecallStore& store, std::string_view text, std::uint64_t limit) {
  const std::string clean = store.sanitize_text ? store.sanitize_text(text) : std::string(trim(text));
  return std::string(first_chars(clean, limit));
}

void log_recall_failure(std::string_view error) {
  write_log_line(kLogInfo, concat("[memory] Failed to recall long-term memory: ", error));
  emit_log_event(kLogWarn, "memory.inject",
                 {{"status", "recall_failed"}, {"error_code", truncate_with_marker(error, 120)}});
}

}  // namespace

std::optional<std::string> build_recall_scope_hint(const LiveSessionRuntime& runtime, std::string_view task_kind) {
  std::vector<std::string> parts;
  if (runtime.active_skill) {
    const std::string_view active = trim(*runtime.active_skill);
    if (!active.empty()) parts.emplace_back(active);
  }
  std::set<std::string> names;
  for (const std::string& name : runtime.loaded_skills) {
    const std::string_view trimmed = trim(name);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  if (!names.empty()) {
    std::string items;
    std::size_t taken = 0;
    for (const std::string& name : names) {
      if (taken == 3) break;
      if (taken > 0) items += ", ";
      items += name;
      ++taken;
    }
    if (names.size() > 3) items += concat(", +", names.size() - 3, " more");
    parts.push_back("related_skills_for_recall: " + items);
  }
  const std::string_view kind = trim(task_kind);
  if (!kind.empty() && kind != "general") {
    std::string spaced(kind);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    parts.push_back(std::move(spaced));
  }
  if (parts.empty()) return std::nullopt;
  std::string hint;
  for (const std::string& part : parts) {
    if (!hint.empty()) hint += " | ";
    hint += part;
  }
  return hint;
}

std::optional<std::string> format_memory_fragment_line(const MemoryRecallLimits& limits,
                                                       const RecalledFragment& fragment,
                                                       const MemoryRecallStore& store) {
  const std::string title = cut_sanitized(store, fragment.title, limits.title_chars);
  const std::string user = cut_sanitized(store, fragment.user_text, limits.user_chars);
  std::string assistant = replace_or_keep(memory_markdown_image_regex(), fragment.assistant_text, "[image]");
  assistant = replace_or_keep(session_path_regex(), assistant, "@past_session_path");
  assistant = cut_sanitized(store, assistant, limits.assistant_chars);
  if (user.empty() || assistant.empty()) return std::nullopt;
  const std::string& label = title.empty() ? fragment.session_id : title;
  const std::string when =
      store.format_local_minute ? store.format_local_minute(fragment.updated_at) : fragment.updated_at;
  return concat("Session ", label, " | ", when, " | User: ", user, " | Assistant: ", assistant);
}

bool keep_tool_summary_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.empty()) return false;
  if (starts_with(line, "files ")) return false;
  if (line.size() > 6 && starts_with(line, "skills ")) return false;
  if (line.size() >= 5 && starts_with(line, "user ")) return false;
  if (line.size() >= 8 && starts_with(line, "ask user")) return false;
  return !contains_text(line, "/Users/");
}

MemoryOverlay build_memory_overlay(std::string block, std::string scope_key, std::uint64_t selected_sessions,
                                   std::uint64_t selected_fragments, std::optional<std::string> scope_hint) {
  MemoryOverlay overlay;
  overlay.injected_chars = scalar_count(block);
  overlay.message = make_text_message("user", std::move(block));
  overlay.scope_key = std::move(scope_key);
  if (scope_hint) {
    const std::string_view trimmed = trim(*scope_hint);
    if (!trimmed.empty()) overlay.scope_hint = std::string(trimmed);
  }
  overlay.selected_sessions = selected_sessions;
  overlay.selected_fragments = selected_fragments;
  return overlay;
}

std::optional<std::string> memory_recall_skip_reason(const TurnRuntimeSignals& signals,
                                                     const TurnContinuity& continuity) {
  const SignalLevel strength = signals.continuation_strength;
  const bool reuse_priority = signals.artifact_reuse_ready && signals.deep_read_pressure != SignalLevel::low;
  if (reuse_priority) return std::string(json_enum_name(strength));
  if (strength == SignalLevel::low) return std::nullopt;
  if (strength == SignalLevel::high) return std::string("high");
  if (continuity.user_turn_count < 3 || (!continuity.has_skill_context && !continuity.has_problem_focus))
    return std::nullopt;
  if (continuity.has_tool_history || continuity.has_key_paths) return std::string("medium");
  return std::nullopt;
}

Result<std::optional<MemoryOverlay>> recall_long_term_memory(const std::optional<MemoryRecallStore>& store,
                                                             const MemoryRecallRequest& request, std::stop_token stop) {
  using Out = std::optional<MemoryOverlay>;
  if (!store || !store->status) return Out{};
  const auto status = store->status();
  if (!status) {
    log_recall_failure(status.error());
    return Out{};
  }
  if (!status->ready() || !status->enabled) return Out{};
  const std::optional<std::string_view> hint =
      request.scope_hint ? std::optional<std::string_view>(*request.scope_hint) : std::nullopt;
  const MemoryRecallQuery recall_query =
      store->fts_match_query ? store->fts_match_query(first_chars(request.query_text, 800),
                                                      hint ? std::optional(first_chars(*hint, 220)) : std::nullopt)
                             : MemoryRecallQuery{};
  if (trim(recall_query.search_text).empty()) return Out{};
  const MemoryRecallLimits limits = memory_recall_limits(request.window_tokens);
  const std::uint64_t budget = memory_overlay_budget(request.window_tokens);

  const std::vector<std::string> texts{recall_query.search_text};
  auto embedded = run_side_call<EmbeddingVectors>(stop, std::nullopt, [&](std::stop_token inner) {
    return embed_texts(*request.config, request.client, request.session_id, texts, std::move(inner));
  });
  if (embedded.end == SideCallEnd::cancelled || embedded.end == SideCallEnd::timed_out)
    return fail(std::string(kRequestCancelled));
  if (!embedded.has_value()) {
    log_recall_failure(embedded.error);
    return Out{};
  }
  if (embedded.value->empty() || embedded.value->front().empty()) return Out{};
  const std::vector<float>& query_vector = embedded.value->front();

  const std::uint64_t session_limit =
      clamp_nonzero_limit(std::max<std::uint64_t>(3, request.retrieval_top_k), limits.max_sessions);
  auto recalled = store->recall ? store->recall(recall_query, query_vector, request.config->embedding.model,
                                                session_limit)
                                : Result<std::optional<std::vector<RecalledFragment>>>(std::nullopt);
  if (!recalled) {
    log_recall_failure(recalled.error());
    return Out{};
  }
  if (!*recalled || (*recalled)->empty()) return Out{};
  const std::vector<RecalledFragment>& fragments = **recalled;

  std::vector<std::string> lines;
  for (const RecalledFragment& fragment : fragments) {
    if (auto line = format_memory_fragment_line(limits, fragment, *store)) {
      lines.push_back(std::move(*line));
    }
  }
  if (lines.empty() || !store->render_block) return Out{};
  auto block = store->render_block(lines, budget);
  if (!block) return Out{};
  const std::size_t taken = std::min(block->lines_taken, fragments.size());
  std::set<std::string> sessions;
  for (std::size_t i = 0; i < taken; ++i) sessions.insert(fragments[i].session_id);
  const std::string scope_key =
      request.scope_hint ? std::string(trim(*request.scope_hint)) : std::string("long_term_memory");
  MemoryOverlay overlay =
      build_memory_overlay(std::move(block->text), scope_key.empty() ? std::string("long_term_memory") : scope_key,
                           sessions.size(), taken, request.scope_hint);
  if (overlay.injected_chars > budget) {
    write_log_line(kLogWarn, concat("[memory] Structured long-term memory overlay exceeded budget unexpectedly (",
                                    overlay.injected_chars, " > ", budget, " chars); dropping recall for this turn"));
    emit_log_event(kLogWarn, "memory.inject",
                   {{"status", "overlay_over_budget"}, {"injected_chars", overlay.injected_chars}});
    return Out{};
  }
  const std::string hint_text = overlay.scope_hint.value_or("");
  write_log_line(kLogInfo, concat("[memory] Recalled long-term memory (scope_key=", overlay.scope_key,
                                  " scope_hint=", overlay.scope_hint.value_or("-"),
                                  " selected_sessions=", overlay.selected_sessions,
                                  " selected_fragments=", overlay.selected_fragments,
                                  " injected_chars=", overlay.injected_chars, ")"));
  emit_log_event(kLogInfo, "memory.inject",
                 {{"status", "recalled"},
                  {"scope", overlay.scope_key},
                  {"scope_key", overlay.scope_key},
                  {"scope_hint", hint_text},
                  {"sessions", overlay.selected_sessions},
                  {"fragments", overlay.selected_fragments},
                  {"injected_chars", overlay.injected_chars}});
  return Out{std::move(overlay)};
}

namespace {

// A failed vector check or recall is recorded as "failed" before its error goes back to the
// turn, which then goes on without the block.
Result<std::optional<std::vector<RecalledFragment>>> recall_into_turn(const MemoryRecallQuery& query,
                                                                      const std::vector<float>& vector,
                                                                      std::uint64_t limit) {
  using Out = std::optional<std::vector<RecalledFragment>>;
  auto db = open_session_memory_db();
  if (!db) return fail(std::move(db.error()));
  auto sessions = count_memory_sessions(*db);
  if (!sessions) return fail(std::move(sessions.error()));
  if (*sessions == 0) return Out{};
  // The model the index was written with (LLM_EMBEDDING_MODEL), as every other check of
  // the stored signature uses it.
  Status checked = check_embedding_vector(*db, current_embedding_model(), vector.size());
  Result<std::vector<RecalledFragment>> recalled =
      checked ? recall_session_memory(*db, query, vector, limit) : Result<std::vector<RecalledFragment>>(fail(checked.error()));
  if (!recalled) {
    const std::uint64_t fragments = count_memory_fragments(*db).value_or(0);
    const SemanticMemoryGuard guard = lock_semantic_memory();
    (void)update_memory_state("failed", fragments, recalled.error());
    return fail(std::move(recalled.error()));
  }
  return Out{std::move(*recalled)};
}

}  // namespace

MemoryRecallStore long_term_memory_store() {
  MemoryRecallStore store;
  store.status = [] { return semantic_memory_status(); };
  store.fts_match_query = [](std::string_view query, std::optional<std::string_view> hint) {
    return build_fts_match_query(query, hint);
  };
  store.recall = [](const MemoryRecallQuery& query, const std::vector<float>& vector, std::string_view,
                    std::uint64_t limit) { return recall_into_turn(query, vector, limit); };
  store.sanitize_text = [](std::string_view text) {
    return sanitize_memory_text(text, std::numeric_limits<std::size_t>::max());
  };
  store.format_local_minute = [](std::string_view text) { return format_local_minute(text); };
  store.render_block = [](const std::vector<std::string>& lines,
                          std::uint64_t budget) -> std::optional<LongTermMemoryBlock> {
    auto block = render_long_term_memory_block(lines, budget);
    if (!block) return std::nullopt;
    return LongTermMemoryBlock{std::move(block->text), block->lines};
  };
  return store;
}

}  // namespace halvet
