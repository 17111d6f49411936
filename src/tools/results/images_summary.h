#pragma once
// Summaries of images tool calls: the whole summary of a call (action, status, image count
// and, for analyze, batch position and continuation fields) and the direct analyze record
// that the provenance pass merges in.
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// The action (the arguments' string "action", else the result's, else "analyze"; trimmed and
// ASCII lower-cased) with status, the image count and, for "analyze", the batch fields.
Json summarize_images_analyze(const Json& arguments, const Json& result);

}  // namespace halvet::summary
