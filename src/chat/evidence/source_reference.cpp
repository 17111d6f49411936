/*
 * Finds the details behind a source label such as "S3" within a session. The evidence log of a
 * request, the source lines of a supplied answer text and a registry rebuilt from stored artifacts
 * serve as origins, tried in that order when a request is given; without one the log is not
 * consulted. A detail from the log or the text is then completed from the matching citation unit,
 * filling gaps but not replacing known values. Artifacts are listed once per call and grouped by
 * request into lookups that the later steps share.
 */
#include "chat/evidence/source_reference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <system_error>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_registry.h"
#include "infra/text.h"
#include "tools/results/artifact_store.h"

namespace halvet {

namespace {

// Upper bound on the related ids attached to an intermediate source.
constexpr std::size_t kRelatedSources = 3;

// One parsed line of an evidence log: its card object and step.
struct LogLine {
  // The nested "card" object if the line has one, else the whole line's object, so both log shapes
  // are read alike.
  Json card;
  std::optional<std::uint32_t> step;
};

std::optional<LogLine> read_log_line(std::string_view line) {
  // Blank, badly encoded or unparsable lines give nothing and the callers skip them, so one
  // damaged line does not hide the rest of the log.
  if (trim(line).empty() || !is_valid_utf8(line)) return std::nullopt;
  Result<Json> parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LogLine out;
  if (const Json* step = json_member(*parsed, "step"); step && step->is_number_integer()) {
    // Unsigned values are compared as unsigned first, since one above the signed 64-bit range
    // would not survive the conversion. A step outside 0 to 4294967295 stays unset, but the card
    // is still used.
    if (step->is_number_unsigned() ? step->get<std::uint64_t>() <= UINT32_MAX
                                   : (step->get<std::int64_t>() >= 0 && step->get<std::int64_t>() <= UINT32_MAX))
      out.step = static_cast<std::uint32_t>(step->get<std::int64_t>());
  }
  const Json* card = json_member(*parsed, "card");
  out.card = card ? *card : *parsed;
  return out;
}

std::optional<std::string> card_label(const Json& card) {
  const Json* id = json_member(card, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return normalize_source_label(id->get_ref<const std::string&>());
}

// A missing member and one that is not a string both read as empty text.
std::string log_card_text(const Json& card, std::string_view key) {
  const Json* value = json_member(card, key);
  return value && value->is_string() ? std::string(trim(value->get_ref<const std::string&>())) : std::string();
}

// Blank text becomes an absent value, so that resolve_detail_with_artifacts sees a gap it can
// fill.
std::optional<std::string> log_card_optional_text(const Json& card, std::string_view key) {
  std::string text = log_card_text(card, key);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> read_log_file_lines(const std::filesystem::path& path, bool& opened) {
  std::ifstream in(path, std::ios::binary);
  // Taken before reading, because the loop below leaves the stream in a failed state at the end of
  // every file. It lets the caller tell an unreadable file from an empty one.
  opened = static_cast<bool>(in);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

void fill_if_blank(std::string& target, const std::string& candidate) {
  if (trim(target).empty() && !trim(candidate).empty()) target = candidate;
}

// The float's shortest text read back as a double, so the JSON writer prints "0.85"
// rather than the widened 0.8500000238418579, and "1.0" for a whole number.
double shortest_float_value(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  // The float overload matters: it writes the fewest digits that identify the float, while
  // converting to double first would bring back the long tail. If writing fails, the widened value
  // stands.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = static_cast<double>(value);
  if (ec == std::errc()) std::from_chars(buffer, end, out);
  return out;
}

}  // namespace

// The plain text fields are written even when empty, while optional fields and an empty list of
// related ids are left out, so a reader must expect those keys to be absent.
OrderedJson SourceReferenceDetail::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  if (citation_unit_id) out["citation_unit_id"] = *citation_unit_id;
  out["claim"] = claim;
  out["source_type"] = source_type;
  out["source_id"] = source_id;
  out["source_title"] = source_title;
  out["url_or_path"] = url_or_path;
  out["locator"] = locator;
  out["retrieved_at"] = retrieved_at;
  out["confidence"] = shortest_float_value(confidence);
  for (const auto& [key, value] :
       {std::pair{"patent_id", &patent_id}, std::pair{"patent_number", &patent_number},
        std::pair{"canonical_url", &canonical_url}, std::pair{"evidence_kind", &evidence_kind},
        std::pair{"artifact_ref", &artifact_ref}, std::pair{"artifact_source", &artifact_source},
        std::pair{"artifact_locator", &artifact_locator}})
    if (*value) out[key] = **value;
  out["is_intermediate"] = is_intermediate;
  if (!related_source_ids.empty()) out["related_source_ids"] = related_source_ids;
  if (request_id) out["request_id"] = *request_id;
  if (step) out["step"] = *step;
  return out;
}

// Expects a label already in the form normalize_source_label gives, because it is compared
// directly with the normalised id of each line. A blank request, a missing log or a log that
// cannot be opened gives none.
std::optional<LoggedCard> find_logged_card(const std::filesystem::path& source_index, std::string_view request_id,
                                           std::string_view label) {
  const std::string_view trimmed = trim(request_id);
  if (trimmed.empty()) return std::nullopt;
  // The log folder is named by the slug, not the raw request id, and the slug is also what the
  // detail reports as its request id.
  const std::string slug = sanitize_slug(trimmed);
  const std::filesystem::path path = source_index / slug / "evidence_cards.jsonl";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  bool opened = false;
  const std::vector<std::string> lines = read_log_file_lines(path, opened);
  if (!opened) return std::nullopt;
  std::optional<LoggedCard> found;
  for (const std::string& text : lines) {
    std::optional<LogLine> line = read_log_line(text);
    // A line whose card has no valid label compares unequal to any label and is skipped here too.
    if (!line || card_label(line->card) != label) continue;
    const Json& card = line->card;
    SourceReferenceDetail detail;
    detail.id = std::string(label);
    detail.claim = log_card_text(card, "claim");
    detail.source_type = log_card_text(card, "source_type");
    detail.source_id = log_card_text(card, "source_id");
    detail.source_title = log_card_text(card, "source_title");
    detail.url_or_path = log_card_text(card, "url_or_path");
    detail.locator = log_card_text(card, "locator");
    detail.retrieved_at = log_card_text(card, "retrieved_at");
    if (const Json* confidence = json_member(card, "confidence"); confidence && confidence->is_number())
      detail.confidence = static_cast<float>(confidence->get<double>());
    detail.patent_id = log_card_optional_text(card, "patent_id");
    detail.patent_number = log_card_optional_text(card, "patent_number");
    detail.canonical_url = log_card_optional_text(card, "canonical_url");
    detail.evidence_kind = log_card_optional_text(card, "evidence_kind");
    detail.artifact_ref = log_card_optional_text(card, "artifact_ref");
    detail.artifact_source = log_card_optional_text(card, "artifact_source");
    detail.artifact_locator = log_card_optional_text(card, "artifact_locator");
    // Copied as stored, without the trimming the fields above get.
    if (const Json* unit = json_member(card, "citation_unit_id"); unit && unit->is_string())
      detail.citation_unit_id = unit->get<std::string>();
    // Decided from the source id, locator and claim, not read from the log. It controls whether
    // attach_related_source_ids adds anything.
    detail.is_intermediate = is_tool_summary_text(detail.source_id, detail.locator, detail.claim);
    detail.request_id = slug;
    detail.step = line->step;
    // The loop runs on after a match, so when a label was logged several times the last line wins
    // as a whole; fields of earlier lines are not merged in.
    found = LoggedCard{std::move(detail), path};
  }
  return found;
}

// Offers sources to look at next when the detail is only a tool summary. Other cards of the same
// log are collected, ranked and cut to the limit; for any other detail the list is just cleared.
SourceReferenceDetail attach_related_source_ids(SourceReferenceDetail detail, const std::filesystem::path& log_path) {
  detail.related_source_ids.clear();
  if (!detail.is_intermediate) return detail;
  bool opened = false;
  const std::vector<std::string> lines = read_log_file_lines(log_path, opened);
  struct Candidate {
    std::size_t line;
    std::uint32_t step;
    bool same_step;
    std::string label;
  };
  std::vector<Candidate> candidates;
  for (std::size_t number = 0; number < lines.size(); ++number) {
    std::optional<LogLine> line = read_log_line(lines[number]);
    if (!line) continue;
    std::optional<std::string> label = card_label(line->card);
    if (!label || *label == detail.id) continue;
    // Another tool summary would not lead the reader to an actual source, so it is no candidate.
    if (is_tool_summary_text(log_card_text(line->card, "source_id"), log_card_text(line->card, "locator"),
                             log_card_text(line->card, "claim")))
      continue;
    // Both steps must be known; two cards without a step do not count as being from the same one.
    const bool same = detail.step && line->step && *detail.step == *line->step;
    candidates.push_back({number, line->step.value_or(0), same, std::move(*label)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.same_step != b.same_step) return a.same_step;
    if (a.step != b.step) return a.step > b.step;
    return a.line > b.line;
  });
  for (const Candidate& candidate : candidates) {
    if (detail.related_source_ids.size() == kRelatedSources) break;
    // A label can occur on several log lines; it keeps its best-ranked place and uses only one of
    // the slots.
    if (std::find(detail.related_source_ids.begin(), detail.related_source_ids.end(), candidate.label) ==
        detail.related_source_ids.end())
      detail.related_source_ids.push_back(candidate.label);
  }
  return detail;
}

std::vector<SessionArtifact> list_session_artifacts(const LiveSessionRuntime& session,
                                                    std::optional<std::string_view> request_filter) {
  std::vector<SessionArtifact> artifacts;
  const std::string_view filter = request_filter ? trim(*request_filter) : std::string_view();
  std::error_code ec;
  std::filesystem::directory_iterator it(session.folder / "tool_results", ec);
  // A session without a tool_results folder has no artifacts, which is an empty list and not an
  // error.
  if (ec) return artifacts;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that a failed type test skips one entry and is not confused with
    // an error of the directory walk.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || trim(name).empty()) continue;
    const std::string ref(trim(name));
    // The manifest, the citation units and the metric units must all load; if one fails, the whole
    // artifact is left out. The request filter comes before the unit files, so artifacts of other
    // requests cost only a manifest read.
    Result<ToolResultArtifactManifest> manifest = read_artifact_manifest(session, ref);
    if (!manifest) continue;
    if (!filter.empty() && manifest->request_id != filter) continue;
    auto citations = load_artifact_citation_units(session, ref);
    if (!citations) continue;
    auto metrics = load_artifact_metric_units(session, ref);
    if (!metrics) continue;
    artifacts.push_back({std::move(*manifest), std::move(*citations), std::move(*metrics)});
  }
  // Directory iteration has no defined order. Sorting by step, creation time, call id and
  // reference makes the result repeatable, and the lookups built from it depend on that order.
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const SessionArtifact& a, const SessionArtifact& b) {
    return std::tie(a.manifest.step, a.manifest.created_at, a.manifest.tool_call_id, a.manifest.artifact_ref) <
           std::tie(b.manifest.step, b.manifest.created_at, b.manifest.tool_call_id, b.manifest.artifact_ref);
  });
  return artifacts;
}

ArtifactLookup build_artifact_lookup(const std::vector<SessionArtifact>& artifacts) {
  ArtifactLookup lookup;
  for (const SessionArtifact& artifact : artifacts) {
    for (const ArtifactCitationUnit& unit : artifact.citation_units) {
      const std::string key = citation_unit_key(unit);
      // If two units share a key, the artifact later in the list sets the step and request. Both
      // units still go into the list below.
      lookup.unit_steps.insert_or_assign(key, artifact.manifest.step);
      lookup.unit_requests.insert_or_assign(key, artifact.manifest.request_id);
      lookup.citation_units.push_back(unit);
    }
    lookup.metric_units.insert(lookup.metric_units.end(), artifact.metric_units.begin(), artifact.metric_units.end());
  }
  // The cards are built once, after the units of all artifacts are gathered, and in the same
  // artifact order.
  lookup.cards = cards_from_citation_units(lookup.citation_units);
  return lookup;
}

std::vector<std::string> request_ids_by_recency(const std::vector<SessionArtifact>& artifacts) {
  std::map<std::string, std::string> latest;
  for (const SessionArtifact& artifact : artifacts) {
    std::string& seen = latest[artifact.manifest.request_id];
    // Timestamps are compared as text, so "newest" means the greatest string. A new map entry
    // starts empty, and any timestamp replaces it.
    seen = std::max(seen, artifact.manifest.created_at);
  }
  std::vector<std::pair<std::string, std::string>> ordered(latest.begin(), latest.end());
  // The map delivers ids in ascending order and the sort is stable, so requests with equal
  // timestamps stay in id order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> ids;
  for (auto& [id, created] : ordered) ids.push_back(std::move(id));
  return ids;
}

// Copies the card's fields as they are and works out the intermediate flag anew. The request and
// step come from the caller, and related ids stay empty.
SourceReferenceDetail detail_from_card(const EvidenceCard& card, std::optional<std::string> request_id,
                                       std::optional<std::uint32_t> step) {
  SourceReferenceDetail detail;
  detail.id = card.id;
  detail.citation_unit_id = card.citation_unit_id;
  detail.claim = card.claim;
  detail.source_type = card.source_type;
  detail.source_id = card.source_id;
  detail.source_title = card.source_title;
  detail.url_or_path = card.url_or_path;
  detail.locator = card.locator;
  detail.retrieved_at = card.retrieved_at;
  detail.confidence = card.confidence;
  detail.patent_id = card.patent_id;
  detail.patent_number = card.patent_number;
  detail.canonical_url = card.canonical_url;
  detail.evidence_kind = card.evidence_kind;
  detail.artifact_ref = card.artifact_ref;
  detail.artifact_source = card.artifact_source;
  detail.artifact_locator = card.artifact_locator;
  detail.is_intermediate = is_tool_summary_text(card.source_id, card.locator, card.claim);
  detail.request_id = std::move(request_id);
  detail.step = step;
  return detail;
}

// Completes a detail from the first citation unit that matches it. Values already present are
// kept, and without a match the detail comes back unchanged.
SourceReferenceDetail resolve_detail_with_artifacts(SourceReferenceDetail detail, const ArtifactLookup& lookup) {
  const ArtifactCitationUnit* found = nullptr;
  // With a unit id, only the key made of the unit and its artifact can match; there is no fallback
  // to the comparison by source id below.
  if (detail.citation_unit_id) {
    const std::string key = label_with_artifact_ref(
        *detail.citation_unit_id, detail.artifact_ref ? std::optional<std::string_view>(*detail.artifact_ref) : std::nullopt);
    for (const ArtifactCitationUnit& unit : lookup.citation_units)
      if (citation_unit_key(unit) == key) {
        found = &unit;
        break;
      }
  } else {
    const std::string_view link = trim(detail.url_or_path);
    for (const ArtifactCitationUnit& unit : lookup.citation_units) {
      if (!ascii_iequals(unit.source_id, detail.source_id) || trim(unit.locator) != trim(detail.locator)) continue;
      // The link is compared only when the detail has one; otherwise the source id and locator are
      // enough.
      if (!link.empty() && trim(unit.canonical_url_or_path) != link) continue;
      found = &unit;
      break;
    }
  }
  if (!found) return detail;
  EvidenceCard card = card_from_citation_unit(*found);
  // The unit's card gets the label the user asked for.
  card.id = detail.id;
  const std::string key = citation_unit_key(*found);
  std::optional<std::string> request = detail.request_id;
  // A request or step already known to the detail goes first; the lookup is consulted only for a
  // missing one.
  if (!request)
    if (auto it = lookup.unit_requests.find(key); it != lookup.unit_requests.end()) request = it->second;
  std::optional<std::uint32_t> step = detail.step;
  if (!step)
    if (auto it = lookup.unit_steps.find(key); it != lookup.unit_steps.end()) step = it->second;
  const SourceReferenceDetail extra = detail_from_card(card, request, step);
  // Fills only absent optionals. One that is present but blank counts as set, unlike the plain
  // strings further down, where fill_if_blank tests the trimmed text.
  for (auto [target, value] : {std::pair{&detail.citation_unit_id, &extra.citation_unit_id},
                               std::pair{&detail.patent_id, &extra.patent_id},
                               std::pair{&detail.patent_number, &extra.patent_number},
                               std::pair{&detail.canonical_url, &extra.canonical_url},
                               std::pair{&detail.evidence_kind, &extra.evidence_kind},
                               std::pair{&detail.artifact_ref, &extra.artifact_ref},
                               std::pair{&detail.artifact_source, &extra.artifact_source},
                               std::pair{&detail.artifact_locator, &extra.artifact_locator},
                               std::pair{&detail.request_id, &extra.request_id}})
    if (!*target) *target = *value;
  if (!detail.step) detail.step = extra.step;
  fill_if_blank(detail.source_type, extra.source_type);
  fill_if_blank(detail.source_id, extra.source_id);
  fill_if_blank(detail.source_title, extra.source_title);
  fill_if_blank(detail.url_or_path, extra.url_or_path);
  fill_if_blank(detail.locator, extra.locator);
  fill_if_blank(detail.retrieved_at, extra.retrieved_at);
  // Zero or less is treated as no confidence given, so a positive value is never replaced.
  if (detail.confidence <= 0.0F) detail.confidence = extra.confidence;
  // The flag can only be raised here: a detail already marked as intermediate stays so even if the
  // unit looks like a direct source.
  detail.is_intermediate = detail.is_intermediate || extra.is_intermediate;
  return detail;
}

namespace {

// Reads the label from the source lines of an answer text. Lines that do not parse as a card are
// passed over, and the first matching one wins. The step is unknown on this path.
std::optional<SourceReferenceDetail> detail_from_context_text(std::string_view text, std::optional<std::string> request,
                                                              std::string_view label) {
  for (const std::string& line : split_answer_sections(text).source_lines) {
    std::optional<EvidenceCard> card = card_from_model_source_line(line);
    if (card && normalize_source_label(card->id) == label) return detail_from_card(*card, std::move(request), std::nullopt);
  }
  return std::nullopt;
}

// Rebuilds the source registry from the artifacts of the lookup and picks the first card that
// carries the label. The label therefore has meaning only relative to the artifacts in that
// lookup.
std::optional<SourceReferenceDetail> detail_from_rebuilt_registry(std::string_view label, const ArtifactLookup& lookup) {
  for (const EvidenceCard& card : build_answer_source_registry(lookup.cards, &lookup)) {
    if (normalize_source_label(card.id) != label) continue;
    // Without a unit id there is no key into the lookup, so the request and step remain unset.
    if (!card.citation_unit_id) return detail_from_card(card, std::nullopt, std::nullopt);
    const std::string key = label_with_artifact_ref(
        *card.citation_unit_id, card.artifact_ref ? std::optional<std::string_view>(*card.artifact_ref) : std::nullopt);
    std::optional<std::string> request;
    std::optional<std::uint32_t> step;
    if (auto it = lookup.unit_requests.find(key); it != lookup.unit_requests.end()) request = it->second;
    if (auto it = lookup.unit_steps.find(key); it != lookup.unit_steps.end()) step = it->second;
    return detail_from_card(card, std::move(request), step);
  }
  return std::nullopt;
}

// The lookup of one request, from the session's artifacts listed once per command.
ArtifactLookup lookup_of_request(const std::vector<SessionArtifact>& all, std::string_view request_id) {
  // Filtering keeps the sorted order of the full list, on which build_artifact_lookup relies for
  // repeated keys.
  std::vector<SessionArtifact> of_request;
  for (const SessionArtifact& artifact : all)
    if (artifact.manifest.request_id == request_id) of_request.push_back(artifact);
  return build_artifact_lookup(of_request);
}

}  // namespace

// Answers for one request if one is named, else searches the session's requests from newest to
// oldest. None is returned for an invalid label or when no origin knows it.
std::optional<SourceReferenceDetail> source_reference_detail(SessionTable& sessions,
                                                             std::optional<std::string_view> session_id,
                                                             std::string_view source_id,
                                                             std::optional<std::string_view> request_id,
                                                             std::optional<std::string_view> context_text) {
  const std::optional<std::string> label = normalize_source_label(source_id);
  if (!label) return std::nullopt;
  const std::string_view id = session_id ? trim(*session_id) : std::string_view();
  // A missing or blank session id means the session "default".
  const LiveSessionRuntime session = ensure_session_folder(sessions, id.empty() ? std::string("default") : std::string(id));
  const std::filesystem::path source_index = session.folder / "source_index";
  const bool has_context = context_text && !trim(*context_text).empty();
  const std::vector<SessionArtifact> artifacts = list_session_artifacts(session, std::nullopt);
  const std::string_view request = request_id ? trim(*request_id) : std::string_view();
  // With a request given, the search ends inside this block: a label not found there gives none
  // and is not looked up in other requests, where the same label may mean another source.
  if (!request.empty()) {
    const ArtifactLookup lookup = lookup_of_request(artifacts, request);
    // Related ids are chosen first, by the logged card's own intermediate flag; the resolving step
    // afterwards leaves them alone.
    if (std::optional<LoggedCard> logged = find_logged_card(source_index, request, *label))
      return resolve_detail_with_artifacts(attach_related_source_ids(std::move(logged->detail), logged->log_path),
                                           lookup);
    if (has_context)
      if (auto detail = detail_from_context_text(*context_text, std::string(request), *label))
        return resolve_detail_with_artifacts(std::move(*detail), lookup);
    return detail_from_rebuilt_registry(*label, lookup);
  }
  const std::vector<std::string> recent = request_ids_by_recency(artifacts);
  if (has_context) {
    if (std::optional<SourceReferenceDetail> context = detail_from_context_text(*context_text, std::nullopt, *label)) {
      // The text does not say which request it belongs to, so each is tried on a fresh copy of the
      // detail. The first result with a unit id or an artifact reference is taken.
      for (const std::string& q : recent) {
        SourceReferenceDetail resolved = resolve_detail_with_artifacts(*context, lookup_of_request(artifacts, q));
        if (resolved.citation_unit_id || resolved.artifact_ref) return resolved;
      }
      // The text did list the label, so its own details are returned even though no artifact could
      // be tied to them.
      return context;
    }
  }
  // Without usable context, the newest request whose rebuilt registry contains the label decides.
  for (const std::string& q : recent)
    if (auto detail = detail_from_rebuilt_registry(*label, lookup_of_request(artifacts, q))) return detail;
  return std::nullopt;
}

}  // namespace halvet
