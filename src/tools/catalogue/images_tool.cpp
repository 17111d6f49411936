#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Turns image sources into @image references, or analyses images in small batches.
ToolDefinition images_tool() {
  Json p = Json::object();
  p["action"] = choice({"inspect", "analyze"}, "Image tool action");
  p["images"] = described("array",
                          "List of image sources. inspect accepts canonical @image refs, readable file handles like "
                          "@session/.../@folder:.../@upload:..., local paths, or HTTPS URLs and returns canonical "
                          "@image refs. analyze should use only canonical @image refs or HTTPS URLs and should be "
                          "split into small sequential batches.");
  p["images"]["items"] = typed("string");
  p["images"]["minItems"] = 1u;
  p["images"]["maxItems"] = 8u;
  p["mode"] = choice({"auto", "local", "url", "ref"}, "How to interpret image sources. Default: auto");
  p["mode"]["default"] = "auto";
  p["instruction"] = described("string", "Required when action=analyze. What you want to know about the image(s).");
  p["scope_kind"] =
      choice({"recommended", "full_sweep", "custom"}, "Optional analysis scope label for multi-batch image review.");
  p["selection_reason"] = described("string", "Optional short explanation for why this batch was selected first.");
  p["continuation_state_id"] = described(
      "string",
      "Optional continuation state id returned by a prior images.analyze result. Use it to continue the next image "
      "batch without resending image URLs. Do not pass artifact_ref here.");

  Json analyze_forms = Json::array();
  analyze_forms.push_back(requiring({"images", "instruction"}));
  analyze_forms.push_back(requiring({"continuation_state_id"}));
  Json narrowed_images = typed("array");
  narrowed_images["items"] = typed("string");
  narrowed_images["minItems"] = 1u;
  narrowed_images["maxItems"] = 3u;
  Json analyze_then = Json::object();
  analyze_then["anyOf"] = std::move(analyze_forms);
  analyze_then["properties"] = Json::object();
  analyze_then["properties"]["images"] = std::move(narrowed_images);

  Json schema = closed_object(std::move(p), {"action"});
  Json rules = Json::array();
  rules.push_back(when_const("action", "inspect", requiring({"images"})));
  rules.push_back(when_const("action", "analyze", std::move(analyze_then)));
  schema["allOf"] = std::move(rules);

  return tool("images",
              "Inspect image inputs or analyze images with the multimodal vision pipeline. Use inspect to convert "
              "readable file handles or local paths into canonical @image refs; pass only @image refs or HTTPS URLs "
              "directly to analyze.",
              std::move(schema));
}

}  // namespace halvet::catalogue
