/*
 * Rewrites image arguments so that a server gets data or an address instead of a reference it
 * cannot resolve. Sources are tried in a fixed order: an address already given, inline base64,
 * then the first non-blank reference. A reference is in turn taken as an https address, a session
 * asset or a path handle. Changes are made on a copy of the arguments, while lookups keep reading
 * the original. Local files end in one reader that checks them and encodes their bytes.
 */
#include "tools/mcp/mcp_mediation.h"
// The image arguments of an MCP call: @image: references and session or upload path
// handles read into the base64 data and media type the tool's schema asks for.

#include <utility>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_fields.h"
#include "infra/media_types.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/capability_registry/tool_traits.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace {

// ---- Image references ---------------------------------------------------------------------------

constexpr std::string_view kMcpImageRefPrefix = "@image:";
constexpr std::string_view kImagePathHint = "Pass a valid @image:* reference or readable session/upload path handle.";

std::string image_error(std::string_view code, std::string reason, std::string_view hint) {
  return tool_error_json(code, std::move(reason), hint);
}

std::string_view without_image_prefix(std::string_view ref) {
  return ref.starts_with(kMcpImageRefPrefix) ? ref.substr(kMcpImageRefPrefix.size()) : ref;
}

// The session's asset for a reference: by its map key, else by its image_ref with a leading
// "@image:" ignored on both sides (the first such asset in key order).
const SessionImageAsset* find_image_asset(const LiveSessionRuntime& runtime, const std::string& ref) {
  if (runtime.image_assets.empty()) return nullptr;
  if (auto exact = runtime.image_assets.find(ref); exact != runtime.image_assets.end()) return &exact->second;
  const std::string_view bare = without_image_prefix(ref);
  const std::pair<const std::string, SessionImageAsset>* best = nullptr;
  // The whole map is scanned and the smallest key kept, so the pick does not depend on the map's
  // iteration order. A reference "chart" finds an asset whose image_ref is "@image:chart", and the
  // reverse. The returned pointer leads into the session's map and lives only as long as that
  // entry.
  for (const auto& entry : runtime.image_assets) {
    if (without_image_prefix(entry.second.image_ref) != bare) continue;
    if (!best || entry.first < best->first) best = &entry;
  }
  return best ? &best->second : nullptr;
}

}  // namespace

// ---- Image references ---------------------------------------------------------------------------

Result<Json> resolve_mcp_image_arguments(const LiveSessionRuntime& runtime, const McpTurnTool& tool,
                                         const Json& arguments) {
  if (tool.role_groups->broker_like) return arguments;
  const Json& schema = *tool.input_schema;
  // Without a base64 property there is nowhere to put image data, so the call passes with its
  // reference keys untouched.
  const std::optional<SchemaProperty> base64 = find_schema_property(schema, "target image base64");
  if (!base64 || !arguments.is_object()) return arguments;
  const std::optional<SchemaProperty> url = find_schema_property(schema, "url");

  const std::vector<std::string> ref_keys = image_ref_keys(arguments);
  Json output = arguments;
  // All reference keys go, used or not, so every later return of output is free of them. The loop
  // that picks a reference must therefore read arguments, not output.
  for (const std::string& key : ref_keys) output.erase(key);

  if (url) {
    // An address the caller gave wins over both inline data and a reference; a blank one does not
    // count and the search goes on.
    if (const Json* given = json_member(arguments, url->key); given && is_meaningful_value(*given)) return output;
  }
  if (const std::optional<std::string> inline_text = nonblank_member(arguments, base64->key)) {
    const std::size_t chars = scalar_count(*inline_text);
    // The limit is inclusive: 4096 characters pass and 4097 are refused.
    if (chars <= kMaxInlineImageBase64Chars) return output;
    return fail(tool_error_json(
        "MCP_INLINE_IMAGE_BASE64_DISALLOWED",
        concat("Inline image base64 in '", base64->key, "' would make the MCP tool call too large (", chars,
               " chars)."),
        "Retry with target_image_ref pointing to the attached/session image; the runtime will convert it to "
        "target_image_base64 before calling the MCP server.",
        Json{{"server_name", tool.server_name},
             {"mcp_original_name", tool.original_name},
             {"base64_field", base64->key},
             {"inline_chars", chars}}));
  }

  std::optional<std::string> reference;
  for (const std::string& key : ref_keys) {
    // The assignment inside the condition is intended: the loop stops at the first key with a
    // non-blank text, and blank ones are passed over.
    if ((reference = nonblank_member(arguments, key))) break;
  }
  if (!reference) return output;

  // The test is case-sensitive and covers https only; any other text goes on to the asset and path
  // lookups.
  if (reference->starts_with("https://")) {
    if (!url) {
      return fail(image_error("MCP_IMAGE_URL_UNSUPPORTED",
                              "This MCP tool schema does not expose a URL field for image input.",
                              "Pass a local @image:* reference or readable path handle so the runtime can inline the "
                              "image payload."));
    }
    output[url->key] = *reference;
    return output;
  }

  // Moves output away, so it may run only once; both callers return its result at once.
  auto inline_file = [&](const std::filesystem::path& path, const std::optional<std::string>& mime) -> Result<Json> {
    auto encoded = read_image_base64(path, mime);
    if (!encoded) return fail(std::move(encoded.error()));
    output[base64->key] = std::move(*encoded);
    return std::move(output);
  };

  if (const SessionImageAsset* asset = find_image_asset(runtime, *reference)) {
    // A remote asset whose address the server can take is passed on as that address, with no file
    // read.
    if (url && asset->source_type == "remote" && asset->original_source.starts_with("https://")) {
      output[url->key] = asset->original_source;
      return output;
    }
    if (asset->source_type == "local" || asset->preview_source.source_type == "local") {
      return inline_file(asset_image_path(*asset), asset->mime);
    }
    return fail(image_error("MCP_IMAGE_REF_UNSUPPORTED_SOURCE",
                            concat("Image reference '", *reference, "' is not backed by a local file."),
                            "Use a local @image:* reference, readable path handle, or a URL when the MCP tool schema "
                            "exposes a URL field."));
  }
  // The prefix marks a session image, so an unknown one is an error here and is not tried as a
  // path.
  if (reference->starts_with(kMcpImageRefPrefix)) {
    return fail(image_error("MCP_IMAGE_REF_NOT_FOUND",
                            "Image reference was not found in the current session: " + *reference,
                            "Use one of the current session's @image:* references."));
  }
  auto path = resolve_path_handle(runtime, *reference, FsPathIntent::read);
  if (!path) return fail(std::move(path.error()));
  return inline_file(*path, std::nullopt);
}

Result<std::string> read_image_base64(const std::filesystem::path& path, const std::optional<std::string>& mime) {
  const std::string shown = path.string();
  std::error_code error;
  // The error_code overload reports failure without throwing, and status follows symbolic links,
  // so a link to a regular file is accepted.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    return fail(image_error("MCP_IMAGE_REF_NOT_FOUND", "Image file not found: " + shown, kImagePathHint));
  }
  if (status.type() != std::filesystem::file_type::regular) {
    return fail(image_error("MCP_IMAGE_REF_NOT_FILE", "Image reference does not point to a file: " + shown,
                            kImagePathHint));
  }
  // Only whether a type can be resolved matters; the type itself is not returned. Testing it first
  // spares reading a file that would be refused.
  if (!resolve_image_mime(path, mime)) {
    return fail(image_error("MCP_IMAGE_REF_UNSUPPORTED_TYPE", "Unsupported image type: " + shown,
                            "Use a supported image file such as PNG, JPEG, GIF, WebP, or BMP."));
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    return fail(image_error("MCP_IMAGE_REF_READ_FAILED", concat("Failed to read image '", shown, "': ", bytes.error()),
                            "Retry with a readable image reference."));
  }
  if (bytes->empty()) {
    return fail(image_error("MCP_IMAGE_REF_EMPTY", "Image file is empty: " + shown,
                            "Retry with a non-empty image reference."));
  }
  return base64_encode(*bytes);
}

std::string asset_image_path(const SessionImageAsset& asset) {
  // Trimming serves only the blank test; the path is returned as stored.
  if (asset.source_type == "local" && asset.preview_source.source_type == "local" &&
      !trim(asset.preview_source.path_or_url).empty()) {
    return asset.preview_source.path_or_url;
  }
  return asset.original_source;
}

std::vector<std::string> image_ref_keys(const Json& object) {
  std::vector<std::string> keys;
  // Asking an iterator for its key throws on a JSON value that is not an object, so other kinds
  // leave early with no keys.
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (is_image_ref_key(it.key())) keys.push_back(it.key());
  }
  return keys;
}

bool is_image_ref_key(std::string_view name) {
  // The literals must be spelled exactly as normalize_capability_text yields them, or a key would
  // stop being recognised.
  const std::string normalized = normalize_capability_text(name);
  return normalized == "image ref" || normalized == "image path ref" || normalized == "target image ref" ||
         normalized == "target image path ref";
}

}  // namespace halvet
