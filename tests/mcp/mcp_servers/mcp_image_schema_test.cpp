/*
 * Checks how a tool's JSON input schema is changed so that an inline base64 image argument becomes
 * a reference to an image. The first test fixes which property names count as the image marker.
 * The second feeds a table of schemas through the rewrite, compares each result with a
 * hand-written schema, and requires the cheap yes/no check to agree with whether the rewrite
 * changed anything. The last covers JSON values that are not objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers/mcp_image_schema.h"

namespace halvet {
namespace {

// The rewritten property is this whole object: whatever schema stood under the image name, or
// already under target_image_ref, is replaced by it and not merged.
const Json kRef = {{"type", "string"}, {"description", std::string(kMcpImageRefDescription)}};

TEST(McpImageSchema, PropertyNamesNormaliseToTheMarker) {
  // Matching ignores letter case, treats '-' and inner spaces as '_', and trims the ends. The last
  // name shows that trimming covers a no-break space, which is two bytes in UTF-8, as well as a
  // tab.
  for (const char* name : {"target_image_base64", "Target-Image-Base64", " TARGET_IMAGE-base64 ", "target image base64",
                           "\u00a0target_image_base64\t"}) {
    EXPECT_TRUE(is_base64_image_property_name(name)) << name;
  }
  // Separators are neither added nor collapsed: the camel-case name has none to match, and the
  // doubled '_' stays doubled. The whole name must match, so a shorter name or a trailing 'x'
  // fails too.
  for (const char* name : {"targetImageBase64", "image_base64", "target__image_base64", "target_image_base64x", ""}) {
    EXPECT_FALSE(is_base64_image_property_name(name)) << name;
  }
  // Pins the length of the description in bytes, so an edit to the wording that changes its length
  // fails here.
  EXPECT_EQ(kMcpImageRefDescription.size(), 206u);
}

TEST(McpImageSchema, RewritesTheFirstImagePropertyAndItsRequiredEntry) {
  struct Case {
    const char* label;
    Json input;
    Json expected;
  };
  const Json query = {{"type", "string"}};
  const Json image = {{"type", "string"}, {"contentEncoding", "base64"}};
  // In the first case the image name leaves required and target_image_ref goes to the end: [image,
  // query] becomes [query, reference]. In the byte-order case 'T' (0x54) sorts before 't' (0x74),
  // so Target_Image_Base64 is replaced although the input lists it second. An allOf written as
  // {{"x", 1}} is a JSON object, not a list, and is therefore copied.
  const std::vector<Case> cases = {
      {"required naming the image becomes required naming the reference",
       {{"type", "object"},
        {"properties", {{"query", query}, {"target_image_base64", image}}},
        {"required", {"target_image_base64", "query"}}},
       {{"type", "object"}, {"properties", {{"query", query}, {"target_image_ref", kRef}}}, {"required", {"query", "target_image_ref"}}}},
      {"the reference does not become required when the image was not",
       {{"properties", {{"query", query}, {"target_image_base64", image}}}, {"required", {"query"}}},
       {{"properties", {{"query", query}, {"target_image_ref", kRef}}}, {"required", {"query"}}}},
      {"a required list that already names the reference names it once, other items stay",
       {{"properties", {{"target_image_base64", image}, {"target_image_ref", query}}},
        {"required", {"target_image_ref", 7, "target_image_base64", "target_image_base64"}}},
       {{"properties", {{"target_image_ref", kRef}}}, {"required", {"target_image_ref", 7}}}},
      {"only the first matching name in byte order is replaced",
       {{"properties", {{"target_image_base64", image}, {"Target_Image_Base64", image}}},
        {"required", {"target_image_base64", "Target_Image_Base64"}}},
       {{"properties", {{"target_image_base64", image}, {"target_image_ref", kRef}}},
        {"required", {"target_image_base64", "target_image_ref"}}}},
      {"a name that does not normalise to the marker is left alone",
       {{"properties", {{"targetImageBase64", image}}}, {"required", {"targetImageBase64"}}},
       {{"properties", {{"targetImageBase64", image}}}, {"required", {"targetImageBase64"}}}},
      {"composition branches are rewritten each on its own, and the top level too",
       {{"properties", {{"target-image-base64", image}}},
        {"anyOf",
         {{{"properties", {{"target_image_base64", image}}}, {"required", {"target_image_base64"}}},
          {{"properties", {{"TARGET_IMAGE_BASE64", image}, {"q", query}}}, {"required", {"q"}}},
          "not a schema"}},
        {"oneOf", Json::array({Json{{"properties", {{"target_image_base64", image}}}}})},
        {"allOf", {{"x", 1}}}},
       {{"properties", {{"target_image_ref", kRef}}},
        {"anyOf",
         {{{"properties", {{"target_image_ref", kRef}}}, {"required", {"target_image_ref"}}},
          {{"properties", {{"target_image_ref", kRef}, {"q", query}}}, {"required", {"q"}}},
          "not a schema"}},
        {"oneOf", Json::array({Json{{"properties", {{"target_image_ref", kRef}}}}})},
        {"allOf", {{"x", 1}}}}},
      {"property schemas and items are not looked into",
       {{"properties", {{"nested", {{"type", "object"}, {"properties", {{"target_image_base64", image}}}}}}},
        {"items", {{"properties", {{"target_image_base64", image}}}}}},
       {{"properties", {{"nested", {{"type", "object"}, {"properties", {{"target_image_base64", image}}}}}}},
        {"items", {{"properties", {{"target_image_base64", image}}}}}}},
      {"odd shapes of properties, required and compositions are copied",
       {{"properties", "none"}, {"required", "target_image_base64"}, {"anyOf", {{"a", 1}}}},
       {{"properties", "none"}, {"required", "target_image_base64"}, {"anyOf", {{"a", 1}}}}},
      {"an image in a branch only rewrites that branch",
       {{"properties", {{"q", query}}}, {"allOf", Json::array({Json{{"properties", {{"target_image_base64", image}}}}})}},
       {{"properties", {{"q", query}}}, {"allOf", Json::array({Json{{"properties", {{"target_image_ref", kRef}}}}})}}},
      {"a required that is not a list stays as it is beside a rewrite",
       {{"properties", {{"target_image_base64", image}}}, {"required", "target_image_base64"}},
       {{"properties", {{"target_image_ref", kRef}}}, {"required", "target_image_base64"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken before the call, so that the comparison below would catch a rewrite that altered its
    // input in place.
    const Json before = c.input;
    EXPECT_EQ(rewrite_image_schema_inputs(c.input), c.expected);
    EXPECT_EQ(c.input, before);  // the argument is not changed
    // The check that lets a catalogue keep the stored schema agrees with the rewrite.
    EXPECT_EQ(has_base64_image_input(c.input), c.expected != c.input);
  }
}

TEST(McpImageSchema, ValuesThatAreNotObjectsComeBackEqual) {
  // The list holds an object that would be rewritten on its own. It must come back equal, because
  // a top-level array is not walked.
  const Json image_list = Json::array({Json{{"properties", {{"target_image_base64", Json::object()}}}}});
  for (const Json& value : {Json("text"), Json(5), Json(nullptr), Json(true), image_list}) {
    EXPECT_EQ(rewrite_image_schema_inputs(value), value) << value.dump();
    EXPECT_FALSE(has_base64_image_input(value)) << value.dump();
  }
}

}  // namespace
}  // namespace halvet
