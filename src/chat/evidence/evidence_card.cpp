/*
 * Turns evidence cards into JSON and stores them as one log file per request under the session
 * folder. The writer sends each card through the JSON builder, adds the step number, and writes
 * that line before it builds the next. No state is kept between calls, and the first error ends
 * the write.
 */
#include "chat/evidence/evidence_card.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {

namespace {

// Tests presence, not content: an optional that holds an empty string still yields a member with
// the value "".
void put_optional(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

Json evidence_card_json(const EvidenceCard& card) {
  Json out = Json::object();
  out["id"] = card.id;
  put_optional(out, "citation_unit_id", card.citation_unit_id);
  out["claim"] = card.claim;
  out["source_type"] = card.source_type;
  out["source_id"] = card.source_id;
  out["source_title"] = card.source_title;
  out["url_or_path"] = card.url_or_path;
  out["locator"] = card.locator;
  out["snippet_hash"] = card.snippet_hash;
  out["retrieved_at"] = card.retrieved_at;
  // The JSON writer prints a double in its shortest round-trip form and a value that is
  // not finite as null.
  out["confidence"] = static_cast<double>(card.confidence);
  put_optional(out, "patent_id", card.patent_id);
  put_optional(out, "patent_number", card.patent_number);
  put_optional(out, "canonical_url", card.canonical_url);
  put_optional(out, "evidence_kind", card.evidence_kind);
  // The nested object exists only when support was chosen. Its claim and locator are then written
  // even if empty, while its two optional fields may still be missing.
  if (card.citation_support) {
    Json support = Json::object();
    support["claim"] = card.citation_support->claim;
    support["locator"] = card.citation_support->locator;
    put_optional(support, "evidence_kind", card.citation_support->evidence_kind);
    put_optional(support, "artifact_ref", card.citation_support->artifact_ref);
    out["citation_support"] = std::move(support);
  }
  put_optional(out, "artifact_ref", card.artifact_ref);
  put_optional(out, "artifact_source", card.artifact_source);
  put_optional(out, "artifact_locator", card.artifact_locator);
  return out;
}

Status write_evidence_cards(const std::filesystem::path& session_folder, std::string_view request_id,
                            std::uint32_t step, const std::vector<EvidenceCard>& cards) {
  if (cards.empty()) return ok();
  // The folder is named by the slug, not the raw id, so code that looks for the log must apply the
  // same sanitize_slug.
  const std::filesystem::path folder = session_folder / "source_index" / sanitize_slug(request_id);
  if (Status made = create_dir_all(folder); !made) return fail("Failed to create evidence dir: " + made.error());
  const std::filesystem::path path = folder / "evidence_cards.jsonl";
  // O_TRUNC drops the earlier log as soon as the open succeeds, so a later failure leaves only
  // what this call has written so far. O_CLOEXEC keeps the descriptor out of programs the process
  // starts.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail("Failed to open evidence index: " + os_error_text(errno));
  for (const EvidenceCard& card : cards) {
    Json line = Json::object();
    line["card"] = evidence_card_json(card);
    line["step"] = step;
    // Text is produced per card, so a card that cannot be serialized ends the call while the lines
    // before it stay in the file.
    Result<std::string> text = checked_json_text(line);
    if (!text) return fail(text.error());
    text->push_back('\n');
    if (Status written = write_all_fd(fd.get(), *text); !written) return fail(written.error());
  }
  return ok();
}

}  // namespace halvet
