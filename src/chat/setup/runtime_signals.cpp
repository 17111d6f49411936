#include "chat/setup/runtime_signals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Distinct strings with exact byte membership; looked up by view without a copy.
struct SignalKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using SignalTokenSet = std::unordered_set<std::string, SignalKeyHash, std::equal_to<>>;

void insert_signal_key(SignalTokenSet& keys, std::string_view key) { keys.emplace(key); }

enum class SignalTaskKind { general, list, deep_read, compare, summary };
enum class EvidenceSourceKind { none, search_service, web, local_files, mixed };

constexpr std::string_view kCompareTerms[] = {"compare", "versus", "vs.", "对比", "比较", "差异"};
constexpr std::string_view kDeepReadTerms[] = {"read full", "full text", "claim ", "figure ", "fig. ",
                                               "section ", "page ", "table ", "chapter ", "explain",
                                               "interpret", "全文", "附图", "章节", "这一页",
                                               "权利要求", "解释", "解读", "说明"};
constexpr std::string_view kSummaryTerms[] = {"summary", "summarize", "what is this about", "overview",
                                              "摘要", "总结", "概述", "讲什么"};
constexpr std::string_view kListingTerms[] = {"list", "which", "who are", "find", "列出", "找出", "检索", "搜索"};
constexpr std::string_view kTimeTerms[] = {"latest", "most recent", "current", "as of", "today", "after ", "before ",
                                           "截至", "最新", "当前", "今天", "之后", "之前"};
constexpr std::string_view kRankingTerms[] = {"top ", "ranking", "rank ", "how many", "number of",
                                              "count", "排行", "排名", "多少", "数量"};
constexpr std::string_view kDeicticTerms[] = {"this ", "that ", "these ", "those ", "this patent", "this paper",
                                              "this document", "this brief", "这篇", "这个", "这份",
                                              "这份文档", "这份材料", "该文档", "该", "上面", "前面"};
constexpr std::string_view kGroundingTerms[] = {"only based on", "based only on", "strictly based on",
                                                "只基于", "仅基于", "只根据", "仅根据", "只围绕", "仅围绕"};
constexpr std::string_view kFullReadTerms[] = {"read full", "full text", "claim 1", "claim 2", "figure ", "fig. ",
                                               "table ", "section ", "this patent", "this paper", "this page",
                                               "全文", "完整", "图", "表", "章节", "权利要求", "说明书", "附图",
                                               "这篇论文", "这项专利", "这一页"};
constexpr std::string_view kShortDeicticTerms[] = {"this ", "that ", "these ", "those ", "该",
                                                   "这篇", "这项", "上面", "前面"};

constexpr std::string_view kNonDocumentExtensions[] = {"zip", "png", "jpg", "gif", "bmp", "jpeg", "webp",
                                                       "skill", "codex"};

bool signal_keyword_hit(std::optional<std::string_view> text, std::span<const std::string_view> keywords) {
  return text && contains_any_keyword(*text, keywords);
}

bool is_compare_kind(std::string_view kind) { return kind.size() == 7 && ascii_iequals(kind, "compare"); }

SignalTokenSet signal_token_set(std::string_view text) {
  static const LazyRegex kNonTokenChar{R"([^\p{L}\p{N}#+\-./:_])"};
  SignalTokenSet tokens;
  const auto spaced = kNonTokenChar->replace_all(text, " ");
  if (!spaced) return tokens;
  const std::string& s = *spaced;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) > ' ') ++j;
    if (j > i) {
      std::string piece = ascii_lower(trim(std::string_view(s).substr(i, j - i)));
      if (piece.size() >= 2) tokens.insert(std::move(piece));
    }
    i = j;
  }
  return tokens;
}

std::string_view signal_path_file_name(std::string_view text) {
  const std::size_t slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Lower-casing ASCII letters keeps every byte in place, so the file name and the stem are
// cut from the one lower-cased text.
void add_identity_keys(SignalTokenSet& keys, std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty()) return;
  const std::string lowered = ascii_lower(text);
  const std::string_view whole(lowered);
  insert_signal_key(keys, whole);
  const std::string_view name = signal_path_file_name(whole);
  const std::string_view name_key = trim(name);
  if (name_key.empty()) return;
  insert_signal_key(keys, name_key);
  const std::size_t dot = name.find_last_of('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.size() >= 2) {
    if (const std::string_view stem_key = trim(stem); !stem_key.empty()) insert_signal_key(keys, stem_key);
  }
}

const Json* signal_json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string_view> signal_json_string(const Json& object, std::string_view key) {
  const Json* value = signal_json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

bool signal_nonempty_array(const Json& object, std::string_view key) {
  const Json* value = signal_json_member(object, key);
  return value && value->is_array() && !value->empty();
}

bool signal_positive_integer(const Json& object, std::string_view key) {
  const Json* value = signal_json_member(object, key);
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  return false;
}

bool record_reuse_flag(const TurnIndexToolRecord& record) {
  const Json& digest = record.result_digest;
  if (signal_positive_integer(digest, "path_handles_count") || signal_positive_integer(digest, "session_file_paths_count"))
    return true;
  if (const Json* allowed = signal_json_member(digest, "files_followup_allowed"); allowed && allowed->is_boolean() &&
                                                                               allowed->get<bool>())
    return true;
  for (std::string_view key : {std::string_view("manifest_path"), std::string_view("continuation_state_id")}) {
    if (const auto text = signal_json_string(digest, key); text && !trim(*text).empty()) return true;
  }
  return !record.key_refs.empty();
}

EvidenceSourceKind record_source_kind(const TurnIndexToolRecord& record) {
  const std::string name = ascii_lower(record.tool_name);
  if (contains_text(name, "lumetra") || contains_text(name, "patent") || contains_text(name, "paper") ||
      signal_nonempty_array(record.result_digest, "doc_identities") ||
      signal_nonempty_array(record.result_digest, "top_patent_numbers"))
    return EvidenceSourceKind::search_service;
  if (name == "fetch" || name == "search" || name == "web_fetch" || name == "web_search") return EvidenceSourceKind::web;
  if (name == "files") {
    auto path_ref = signal_json_string(record.result_digest, "path_ref");
    if (!path_ref) path_ref = signal_json_string(record.input, "path_ref");
    if (path_ref && path_ref->size() >= 8 && ascii_iequals(path_ref->substr(0, 8), "@upload:"))
      return EvidenceSourceKind::local_files;
  }
  return EvidenceSourceKind::none;
}

void add_record_identities(SignalTokenSet& identities, const TurnIndexToolRecord& record) {
  static constexpr std::string_view kDigestTexts[] = {"manifest_path", "continuation_state_id", "source_identity",
                                                      "path_ref", "file_path"};
  static constexpr std::string_view kInputTexts[] = {"path_ref", "path", "url", "key"};
  static constexpr std::string_view kDigestLists[] = {"doc_identities", "top_patent_numbers"};
  for (std::string_view key : kDigestTexts) {
    if (const auto text = signal_json_string(record.result_digest, key)) add_identity_keys(identities, *text);
  }
  for (std::string_view key : kInputTexts) {
    if (const auto text = signal_json_string(record.input, key)) add_identity_keys(identities, *text);
  }
  for (std::string_view key : kDigestLists) {
    const Json* list = signal_json_member(record.result_digest, key);
    if (!list || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (item.is_string()) add_identity_keys(identities, item.get_ref<const std::string&>());
    }
  }
  for (const std::string& ref : record.key_refs) add_identity_keys(identities, ref);
}

struct RecentTurnProfile {
  std::size_t rank = 0;
  // The profile's tokens are `tag_tokens` joined with `identities`; the two are kept apart
  // so the identities are not copied.
  SignalTokenSet tag_tokens;
  SignalTokenSet identities;
  std::size_t token_count = 0;  // of the join
  EvidenceSourceKind source_kind = EvidenceSourceKind::none;
  SignalTaskKind task_kind = SignalTaskKind::general;
  bool reuse_ready = false;
  bool has_evidence = false;
};

SignalTaskKind diagnostic_task_kind(const TurnIndexDiagnostic* diagnostic) {
  if (!diagnostic) return SignalTaskKind::general;
  const auto& setup = diagnostic->setup;
  if (setup && is_compare_kind(setup->task_kind)) return SignalTaskKind::compare;
  const auto list_or_general = [&] {
    return setup && (setup->intents.patent_paper || setup->intents.public_web) ? SignalTaskKind::list
                                                                               : SignalTaskKind::general;
  };
  if (!diagnostic->runtime_signals) return list_or_general();
  const TurnRuntimeSignals& stored = *diagnostic->runtime_signals;
  if (stored.comparison_pressure == SignalLevel::high) return SignalTaskKind::compare;
  if (stored.deep_read_pressure != SignalLevel::low) return SignalTaskKind::deep_read;
  if (stored.answer_commitment == SignalLevel::low) return list_or_general();
  return SignalTaskKind::summary;
}

std::vector<RecentTurnProfile> build_recent_turn_profiles(const TurnIndexView& index) {
  std::unordered_map<std::string_view, std::vector<const TurnIndexToolRecord*>> groups;
  for (const TurnIndexToolRecord& record : index.records) {
    const std::string_view id = trim(record.request_id);
    if (!id.empty()) groups[id].push_back(&record);
  }
  std::vector<std::string> ids;
  for (auto it = index.diagnostics.rbegin(); it != index.diagnostics.rend() && ids.size() < 6; ++it) {
    std::string id(trim(it->request_id));
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  std::vector<RecentTurnProfile> profiles;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const TurnIndexDiagnostic* diagnostic = nullptr;
    for (const TurnIndexDiagnostic& entry : index.diagnostics) {
      if (entry.request_id == id) {
        diagnostic = &entry;
        break;
      }
    }
    const auto group = groups.find(std::string_view(id));
    if (!diagnostic && group == groups.end()) continue;
    RecentTurnProfile profile;
    profile.rank = i + 1;
    unsigned kinds = 0;  // one bit per source kind seen
    if (group != groups.end()) {
      profile.identities.reserve(group->second.size() * 4);
      for (const TurnIndexToolRecord* record : group->second) {
        add_record_identities(profile.identities, *record);
        profile.reuse_ready = profile.reuse_ready || record_reuse_flag(*record);
        if (const EvidenceSourceKind kind = record_source_kind(*record); kind != EvidenceSourceKind::none)
          kinds |= 1u << static_cast<unsigned>(kind);
      }
    }
    profile.source_kind = kinds == 0                     ? EvidenceSourceKind::none
                          : std::has_single_bit(kinds) ? static_cast<EvidenceSourceKind>(std::countr_zero(kinds))
                                                       : EvidenceSourceKind::mixed;
    profile.task_kind = diagnostic_task_kind(diagnostic);
    if (diagnostic && diagnostic->setup) profile.tag_tokens = signal_token_set(diagnostic->setup->active_problem_tag);
    profile.token_count = profile.identities.size();
    for (const std::string& token : profile.tag_tokens) profile.token_count += profile.identities.contains(token) ? 0 : 1;
    profile.has_evidence = !profile.identities.empty() || profile.reuse_ready;
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

bool has_year_window(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    int value = 0;
    bool digits = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (digits && value >= 1900 && value <= 2099) return true;
  }
  return false;
}

struct QueryProfile {
  SignalTokenSet focus_tokens;
  SignalTokenSet anchors;
  SignalTaskKind task_kind = SignalTaskKind::general;
  EvidenceSourceKind expected = EvidenceSourceKind::none;
  bool web = false;
  bool anchored = false;
  bool time_sensitive = false;
  bool ranking = false;
  bool deictic = false;
  bool grounding = false;
  bool document_attachment = false;
};

double source_affinity(EvidenceSourceKind expected, EvidenceSourceKind profile) {
  using K = EvidenceSourceKind;
  if (expected == K::none) return profile == K::none ? 0.06 : 0.0375;
  if (profile == expected) return 0.15;
  if (expected == K::mixed && (profile == K::search_service || profile == K::web)) return 0.09;
  if (profile == K::none) return 0.0375;
  if (profile == K::mixed && (expected == K::search_service || expected == K::web)) return 0.09;
  return 0.0;
}

double task_affinity(SignalTaskKind a, SignalTaskKind b) {
  using T = SignalTaskKind;
  if (a == b) return 0.1;
  const auto pair = [&](T x, T y) { return (a == x && b == y) || (a == y && b == x); };
  if (pair(T::general, T::list)) return 0.05;
  if (pair(T::deep_read, T::compare)) return 0.1 - 0.06;
  if (pair(T::deep_read, T::summary)) return 0.06;
  return 0.0;
}

double recency_weight(std::size_t rank) {
  static constexpr double kWeights[] = {1.0, 0.75, 0.55, 0.4, 0.3};
  return rank >= 1 && rank <= 5 ? kWeights[rank - 1] : 0.2;
}

SignalLevel relevance_level(double relevance) {
  if (relevance >= 0.7) return SignalLevel::high;
  if (relevance >= 0.4) return SignalLevel::medium;
  return SignalLevel::low;
}

}  // namespace

TurnIndexView turn_index_view(const TurnContextIndex& index) {
  TurnIndexView view;
  view.records.reserve(index.records.size());
  for (const ToolContinuityRecord& record : index.records) {
    view.records.push_back({record.request_id, record.tool_name, record.input, record.result_digest, record.key_refs});
  }
  view.key_refs = index.key_refs;
  view.diagnostics.reserve(index.turn_diagnostics.size());
  for (const TurnDiagnosticRecord& diagnostic : index.turn_diagnostics) {
    view.diagnostics.push_back({diagnostic.request_id, diagnostic.setup, diagnostic.runtime_signals});
  }
  return view;
}

bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords) {
  if (text.empty() || keywords.empty()) return false;
  const std::string lowered = ascii_lower(text);
  for (std::string_view keyword : keywords) {
    if (contains_text(lowered, ascii_lower(keyword))) return true;
  }
  return false;
}

bool is_document_attachment(const ChatAttachmentInput& attachment) {
  const std::string_view path = trim(attachment.path);
  if (path.empty()) return false;
  if (attachment.mime_type && starts_with(ascii_lower(trim(*attachment.mime_type)), "image/")) return false;
  const std::string_view name = signal_path_file_name(attachment.path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return true;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kNonDocumentExtensions), std::end(kNonDocumentExtensions), extension) ==
         std::end(kNonDocumentExtensions);
}

TurnRuntimeSignals compute_turn_runtime_signals(const TurnSignalInputs& inputs) {
  static const DocumentScope kEmptyRouting;
  const DocumentScope& scope = inputs.routing ? *inputs.routing : kEmptyRouting;
  const std::optional<std::string_view> text = inputs.latest_user_text;
  using K = EvidenceSourceKind;
  using T = SignalTaskKind;

  const std::vector<RecentTurnProfile> profiles =
      inputs.index ? build_recent_turn_profiles(*inputs.index) : std::vector<RecentTurnProfile>{};

  QueryProfile query;
  const ChatMessageInput* last_user = nullptr;
  for (auto it = inputs.messages.rbegin(); it != inputs.messages.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
  }
  std::vector<const ChatAttachmentInput*> documents;
  if (last_user) {
    for (const ChatAttachmentInput& attachment : last_user->attachments) {
      if (is_document_attachment(attachment)) documents.push_back(&attachment);
    }
  }
  query.document_attachment = !documents.empty();

  if (is_compare_kind(scope.task_kind) || signal_keyword_hit(text, kCompareTerms)) {
    query.task_kind = T::compare;
  } else if (signal_keyword_hit(text, kDeepReadTerms)) {
    query.task_kind = T::deep_read;
  } else if (signal_keyword_hit(text, kSummaryTerms)) {
    query.task_kind = T::summary;
  } else if (signal_keyword_hit(text, kListingTerms)) {
    query.task_kind = T::list;
  } else {
    query.task_kind = scope.patent_stats_intent ? T::list : T::general;
  }

  query.focus_tokens = signal_token_set(inputs.problem_tag);
  if (text) query.focus_tokens.merge(signal_token_set(*text));
  for (const std::string& key : scope.patent_numbers) add_identity_keys(query.anchors, key);
  for (const std::string& key : scope.paper_ids) add_identity_keys(query.anchors, key);
  if (!inputs.skill_or_mcp_task) {
    for (const std::string& key : scope.urls) add_identity_keys(query.anchors, key);
  }
  for (const ChatAttachmentInput* attachment : documents) {
    add_identity_keys(query.anchors, attachment->name);
    add_identity_keys(query.anchors, attachment->path);
  }
  query.focus_tokens.insert(query.anchors.begin(), query.anchors.end());

  query.time_sensitive = signal_keyword_hit(text, kTimeTerms) || (text && has_year_window(*text));
  query.ranking = signal_keyword_hit(text, kRankingTerms);
  query.deictic = signal_keyword_hit(text, kDeicticTerms);
  query.grounding = signal_keyword_hit(text, kGroundingTerms);

  const bool patent_side = scope.patent_paper_intent || !scope.patent_numbers.empty();
  if (query.document_attachment) {
    query.expected = K::local_files;
    query.web = scope.public_web_intent;
  } else if (patent_side && scope.public_web_intent) {
    query.expected = K::mixed;
    query.web = true;
  } else if (patent_side) {
    query.expected = scope.explicit_web_search ? K::mixed : K::search_service;
  } else if (scope.public_web_intent && !scope.paper_ids.empty()) {
    query.expected = K::mixed;
    query.web = true;
  } else if (scope.public_web_intent) {
    query.expected = K::web;
    query.web = true;
  } else if (!scope.paper_ids.empty()) {
    query.expected = scope.explicit_web_search ? K::mixed : K::search_service;
  } else if (scope.explicit_web_search) {
    query.expected = K::web;
  } else if (!profiles.empty() && profiles.front().rank == 1 && profiles.front().source_kind == K::local_files &&
             profiles.front().has_evidence) {
    const bool follows = scope.follow_up_reference_intent || query.task_kind == T::deep_read ||
                         query.task_kind == T::compare || query.task_kind == T::summary || query.deictic ||
                         query.grounding;
    query.expected = follows ? K::local_files : K::none;
  }
  query.anchored = query.web || !query.anchors.empty() || query.document_attachment || scope.explicit_web_search;

  // Scores of the recent turns, in rank order.
  double best = 0.0;
  double near_turn = 0.0;
  bool reuse_counted = false;
  std::vector<double> scores;
  for (const RecentTurnProfile& profile : profiles) {
    double anchor_hit = 0.0;
    if (!query.anchors.empty()) {
      const bool hit = std::any_of(query.anchors.begin(), query.anchors.end(),
                                   [&](const std::string& anchor) { return profile.identities.contains(anchor); });
      anchor_hit = hit ? 1.0 : 0.0;
    } else if (profile.rank == 1 && query.deictic && !query.document_attachment && profile.has_evidence) {
      anchor_hit = 0.85;
    }
    double overlap = 0.0;
    if (!query.focus_tokens.empty() && profile.token_count > 0) {
      const auto found = std::count_if(query.focus_tokens.begin(), query.focus_tokens.end(), [&](const std::string& token) {
        return profile.tag_tokens.contains(token) || profile.identities.contains(token);
      });
      overlap = 0.2 * static_cast<double>(found) /
                static_cast<double>(std::max(query.focus_tokens.size(), profile.token_count));
    }
    const double affinity = source_affinity(query.expected, profile.source_kind);
    const double task = task_affinity(query.task_kind, profile.task_kind);
    const double deictic_bonus =
        !query.document_attachment && profile.rank == 1 && query.deictic && profile.has_evidence ? 0.1 : 0.0;
    double penalty = 0.0;
    if (query.document_attachment && profile.source_kind != K::local_files) penalty += 0.45;
    if (query.expected != K::mixed && query.anchored && profile.source_kind != query.expected &&
        (profile.source_kind == K::search_service || profile.source_kind == K::web ||
         profile.source_kind == K::local_files))
      penalty += 0.25;
    if (!query.anchors.empty() && anchor_hit == 0.0 && profile.has_evidence) penalty += 0.2;
    const double raw = (0.45 * anchor_hit + overlap + affinity + task + deictic_bonus) * recency_weight(profile.rank) -
                       penalty;
    const double score = std::clamp(raw, 0.0, 1.0);
    scores.push_back(score);
    if (score >= 0.4 && profile.reuse_ready) reuse_counted = true;
    if (profile.rank <= 2) near_turn = std::max(near_turn, score);
    best = std::max(best, score);
  }
  double relevance = best;
  if (scores.size() >= 2 && scores[0] >= 0.4 && scores[1] >= 0.4) relevance += 0.08;
  relevance = std::clamp(relevance, 0.0, 1.0);
  const bool reuse = relevance >= 0.4 && !query.document_attachment && reuse_counted;

  TurnRuntimeSignals signals;
  signals.working_set_relevance = relevance_level(relevance);
  signals.artifact_reuse_ready = reuse;

  if (signal_keyword_hit(text, kFullReadTerms)) {
    signals.deep_read_pressure = SignalLevel::high;
  } else if ((signal_keyword_hit(text, kShortDeicticTerms) && reuse) || scope.follow_up_reference_intent) {
    signals.deep_read_pressure = SignalLevel::medium;
  } else {
    signals.deep_read_pressure = SignalLevel::low;
  }

  using B = EvidenceBoundary;
  if (query.expected == K::mixed) {
    signals.evidence_boundary = B::mixed;
  } else if (inputs.skill_or_mcp_task) {
    signals.evidence_boundary = B::open;
  } else if (!query.anchors.empty() || query.document_attachment) {
    signals.evidence_boundary = B::closed;
  } else if (query.web || scope.explicit_web_search || query.time_sensitive || !reuse) {
    signals.evidence_boundary = B::open;
  } else if ((query.deictic || query.grounding) &&
             (query.task_kind == T::deep_read || query.task_kind == T::summary)) {
    signals.evidence_boundary = B::closed;
  } else if (query.task_kind == T::compare) {
    signals.evidence_boundary = B::closed;
  } else {
    signals.evidence_boundary = B::open;
  }
  signals.mixed_evidence = signals.evidence_boundary == B::mixed;

  if (query.time_sensitive || query.ranking) {
    signals.answer_commitment = SignalLevel::high;
  } else if (query.task_kind == T::list || query.task_kind == T::compare || query.task_kind == T::summary ||
             contains_text(ascii_lower(scope.task_kind), "compare")) {
    signals.answer_commitment = SignalLevel::medium;
  } else {
    signals.answer_commitment = SignalLevel::low;
  }
  signals.output_commitment = signals.answer_commitment;

  if (query.time_sensitive) {
    signals.verification_risk = SignalLevel::high;
  } else {
    const SignalLevel commitment = signals.answer_commitment;
    switch (signals.evidence_boundary) {
      case B::open:
        signals.verification_risk = commitment == SignalLevel::low ? SignalLevel::medium : SignalLevel::high;
        break;
      case B::mixed:
        signals.verification_risk = commitment == SignalLevel::high ? SignalLevel::high : SignalLevel::medium;
        break;
      case B::closed:
        signals.verification_risk = commitment == SignalLevel::high ? SignalLevel::medium : SignalLevel::low;
        break;
    }
  }

  if (query.document_attachment) {
    signals.continuation_strength = SignalLevel::low;
  } else if (signals.working_set_relevance != SignalLevel::low) {
    signals.continuation_strength = signals.working_set_relevance;
  } else if (query.anchored || near_turn < 0.2) {
    signals.continuation_strength = SignalLevel::low;
  } else {
    const TurnContinuity& c = inputs.continuity;
    const std::string_view tag = trim(inputs.problem_tag);
    int points = 0;
    if (c.has_skill_context || (!tag.empty() && tag != "general")) ++points;
    if (c.user_turn_count >= 2) ++points;
    if (c.has_tool_history) ++points;
    if (c.has_key_paths) ++points;
    if (inputs.index && !inputs.index->diagnostics.empty()) ++points;
    signals.continuation_strength = points >= 3 ? SignalLevel::medium : SignalLevel::low;
  }
  signals.comparison_pressure = query.task_kind == T::compare ? SignalLevel::high : SignalLevel::low;
  return signals;
}

std::string format_turn_runtime_signals(const TurnRuntimeSignals& s) {
  const auto level = [](SignalLevel value) { return json_enum_name(value); };
  std::string out;
  const auto field = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  field("working_set_relevance", level(s.working_set_relevance));
  field("evidence_boundary", json_enum_name(s.evidence_boundary));
  field("answer_commitment", level(s.answer_commitment));
  field("verification_risk", level(s.verification_risk));
  field("deep_read_pressure", level(s.deep_read_pressure));
  field("artifact_reuse_ready", bool_text(s.artifact_reuse_ready));
  field("continuation_strength", level(s.continuation_strength));
  field("mixed_evidence", bool_text(s.mixed_evidence));
  field("comparison_pressure", level(s.comparison_pressure));
  field("output_commitment", level(s.output_commitment));
  return out;
}

}  // namespace halvet
