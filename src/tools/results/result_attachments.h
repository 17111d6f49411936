#pragma once
// The images and files of one tool call for the chat window: session images the result
// names by reference, images the result value names by path or URL, and the call's output
// paths (images as image attachments, other files as file attachments). One attachment per
// key and per image identity; the first wins. Read-only and never failing.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"
#include "runtime/session/image_assets.h"

namespace halvet {

using SessionImageAssetTable = std::unordered_map<std::string, SessionImageAsset>;

std::vector<ToolResultAttachment> collect_result_attachments(const SessionImageAssetTable& assets,
                                                             const Json& result,
                                                             const std::vector<std::string>& output_paths,
                                                             const std::optional<std::string>& artifact_ref);

// The distinct image references of image_ref, imageRef, first_image_ref, image_refs and
// ready_image_refs at any depth below 7, in the order found.
void collect_image_refs(const Json& value, std::vector<std::string>& references,
                        std::unordered_set<std::string>& seen, int depth);

// An image attachment, or none when the path is blank or no image MIME type is known.
std::optional<ToolResultAttachment> build_image_attachment(std::optional<std::string> source_type,
                                                           std::string_view path_or_url,
                                                           std::optional<std::string> mime,
                                                           std::optional<std::string> image_ref,
                                                           std::optional<std::string> label,
                                                           const std::optional<std::string>& artifact_ref,
                                                           std::string_view origin);

// A comparable form of an http(s) URL (scheme and host lower-cased, default port, user
// info and fragment dropped, dot segments removed) or of a path ("\\" as "/", "." and
// ".." resolved lexically); none for a blank text.
std::optional<std::string> normalize_attachment_locator(std::string_view text);

// "remote" for a trimmed text beginning with "http://" or "https://" (exactly), else "local".
std::string attachment_source_type(std::string_view text);

// The last path segment of an absolute hierarchical URL (percent-encoded), else the file
// name of the text as a Windows path; none when there is none.
std::optional<std::string> label_from_path_or_url(std::string_view text);

}  // namespace halvet
