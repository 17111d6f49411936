// The images among a run's reported outputs become generated session images with the
// run's provenance; everything else is passed over quietly.
#include "tools/python/output_images.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// A 1x1 PNG.
constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
                                  0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The out folder is both the session folder and the sole allowed root, with elsewhere beside it as
// a place outside. The runtime and the warnings last for a whole test and gather the results of
// each call to registered.
class OutputImagesTest : public ::testing::Test {
 protected:
  OutputImagesTest() {
    // Resolved up front, so that the output paths recorded in provenance can be compared with
    // paths built from root_.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "elsewhere");
    runtime_.session_id = "s1";
    runtime_.folder = root_ / "out";
  }
  // The parent folder must exist, because opening the stream does not create it. The path is
  // returned so that a file can be made and named in one expression.
  fs::path png(const fs::path& path) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    return path;
  }
  std::vector<std::string> registered(const Json& result) {
    return register_output_images(runtime_, result, {root_ / "out"}, warnings_);
  }

  TempDir dir_;
  fs::path root_;
  LiveSessionRuntime runtime_;
  std::vector<std::string> warnings_;
};

TEST_F(OutputImagesTest, OnlyImagesUnderTheRootsAreRegisteredEachOnce) {
  const std::string chart = png(root_ / "out/chart.png").string();
  const std::string outside = png(root_ / "elsewhere/far.png").string();
  // The link lies under the allowed root but its target does not, so it must not be registered.
  fs::create_symlink(outside, root_ / "out/link.png");
  std::ofstream(root_ / "out/table.csv") << "a,b\n";
  const std::string deleted = (root_ / "out/gone.png").string();
  // chart.png is named four ways here: by full path, by a relative path, through ./ and again in
  // result_files. None of the repeats may add a second image, and the table, the deleted file and
  // the two routes to far.png add none.
  const Json result{{"output_paths",
                     {chart, "out/chart.png", (root_ / "out/table.csv").string(), deleted,
                      (root_ / "out/link.png").string(), (root_ / "out/./chart.png").string()}},
                    {"result_files", {{"chart", chart}, {"far", outside}}}};
  const std::vector<std::string> refs = registered(result);
  ASSERT_EQ(refs.size(), 1u);
  // Outputs that are passed over leave no warning, not even the deleted one.
  EXPECT_TRUE(warnings_.empty());
  ASSERT_EQ(runtime_.image_assets.size(), 1u);
  // The returned reference is also the key of the asset in the runtime's map; at() throws if it is
  // not.
  const SessionImageAsset& asset = runtime_.image_assets.at(refs[0]);
  EXPECT_EQ(asset.origin_kind, "generated");
  // The recorded path is the full one, although the same file was also reported in other
  // spellings.
  EXPECT_EQ((*asset.provenance)["generated_refs"], (Json{{"image_ref", refs[0]}, {"output_path", chart}}));
}

TEST_F(OutputImagesTest, ProvenanceRows) {
  const fs::path chart = png(root_ / "out/chart.png");
  // References are trimmed, and blank strings and non-strings are dropped: {" @session/data.csv ",
  // 3} leaves one entry. A group with nothing left is omitted, not written as an empty array.
  const struct {
    const char* name;
    Json lineage;
    Json direct_inputs;  // null: absent
    Json upstream;       // null: absent
  } rows[] = {
      {"no handles, no lineage", Json::object(), nullptr, nullptr},
      {"only script_ref", Json{{"script_ref", " @session/a.py "}, {"output_dir_ref", "  "}},
       Json{{"script_ref", "@session/a.py"}}, nullptr},
      {"blank lineage is none", Json{{"derived_from_refs", {" ", ""}}, {"source_artifact_refs", Json::array()}},
       nullptr, nullptr},
      {"one derived ref", Json{{"derived_from_refs", {" @session/data.csv ", 3}}}, nullptr,
       Json{{"derived_from_refs", {"@session/data.csv"}}}},
  };
  // The runtime is not reset between rows, so each call meets the same chart.png again. It must
  // still return one reference whose provenance matches the current row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lineage sits at the top level of the run's result, beside output_paths.
    Json result = row.lineage;
    result["output_paths"] = {chart.string()};
    const std::vector<std::string> refs = registered(result);
    ASSERT_EQ(refs.size(), 1u);
    const Json& provenance = *runtime_.image_assets.at(refs[0]).provenance;
    EXPECT_EQ(provenance["generated_by"], "python.run");
    // The const operator[] must not be used with a missing key, so contains is asked first. An
    // absent field becomes a null Json, which equals the nullptr in the row.
    EXPECT_EQ(provenance.contains("direct_inputs") ? provenance["direct_inputs"] : Json(), row.direct_inputs);
    EXPECT_EQ(provenance.contains("upstream_sources") ? provenance["upstream_sources"] : Json(), row.upstream);
    if (row.upstream.is_null()) {
      // Upstream sources alone decide the binding: the row with a script_ref has direct inputs and
      // is still undeclared.
      EXPECT_EQ(provenance["data_binding"], "undeclared");
      EXPECT_EQ(provenance["limitations"], Json::array({"no_declared_structured_input"}));
    } else {
      EXPECT_EQ(provenance["data_binding"], "declared_input");
      EXPECT_FALSE(provenance.contains("limitations"));
    }
  }
}

}  // namespace
}  // namespace halvet
