#pragma once
// The images a python run wrote become session images: each image among the reported
// outputs that lies under an allowed output root is registered as a session image asset,
// marked as generated, with the provenance of the run (its handles, the declared upstream
// sources or the note that there were none).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "runtime/session/live_session.h"

namespace halvet {

// The trimmed text of a string member that is not blank; else none.
std::optional<std::string> json_trimmed_string_field(const Json& object, std::string_view key);
// Sets target[key] to the trimmed non-blank strings of source[key] when there is one.
void copy_string_array_field(Json& target, const Json& source, std::string_view key);

// The provenance object of one registered image.
Json python_image_provenance(const Json& run_result, std::string_view image_ref, const std::filesystem::path& path);

// Images one run registers at most; each is copied into the session.
inline constexpr std::size_t kOutputImagesPerRun = 64;

// Registers the result's image outputs (output_paths, then result_files' values) and gives
// their refs in first-registered order, each once, at most kOutputImagesPerRun of them (one
// warning counts the images left unregistered). A failed registration adds "Failed to
// register python output image '<candidate>': <error>" to the warnings.
std::vector<std::string> register_output_images(LiveSessionRuntime& runtime, const Json& run_result,
                                                const std::vector<std::filesystem::path>& allowed_roots,
                                                std::vector<std::string>& warnings);

}  // namespace halvet
