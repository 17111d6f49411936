#include "tools/results/prompt_view_row.h"

namespace halvet::summary {

std::optional<Json> serialize_prompt_view_row(const GenericMcpBundleSummary& facts) {
  Result<Json> row = facts.serialize();
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<Json> serialize_prompt_view_row(const GenericMcpBundleBlueprint& bundle) {
  return serialize_prompt_view_row(bundle.summary);
}

}  // namespace halvet::summary
