/*
 * Writes the references of a follow-up bundle into an envelope twice: at the top level, where they
 * replace earlier values, and inside result_summary, where they only fill gaps. recovery_entry_ref
 * replaces in both places.
 */
#include "tools/results/followup_bundle.h"

#include <string>
#include <utility>
#include <vector>

namespace halvet {

void attach_followup_bundle_refs(Json& envelope, const FollowupBundleRefs& refs) {
  if (!envelope.is_object()) return;
  // The pairs point into `refs` instead of copying its strings, so they are valid only while
  // `refs` lives.
  std::vector<std::pair<const char*, const std::string*>> keyed{{"followup_bundle_manifest_ref", &refs.manifest_ref},
                                                                {"followup_bundle_primary_ref", &refs.primary_ref},
                                                                {"followup_bundle_summary_ref", &refs.summary_ref},
                                                                {"followup_bundle_primary_kind", &refs.primary_kind}};
  if (refs.continuation_ref) keyed.emplace_back("followup_bundle_continuation_ref", &*refs.continuation_ref);
  for (const auto& [key, value] : keyed) envelope[key] = *value;
  // The manifest is the entry point of recovery.
  envelope["recovery_entry_ref"] = refs.manifest_ref;
  // A missing result_summary is created, but one that exists with another type, null included, is
  // left as it is.
  auto summary = envelope.find("result_summary");
  if (summary == envelope.end()) summary = envelope.emplace("result_summary", Json::object()).first;
  if (!summary->is_object()) return;
  for (const auto& [key, value] : keyed) {
    if (!summary->contains(key)) (*summary)[key] = *value;
  }
  (*summary)["recovery_entry_ref"] = refs.manifest_ref;
}

}  // namespace halvet
