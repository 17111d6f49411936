/*
 * Holds the name rules for requirement lines and the loading of the system Python baseline to
 * fixed examples. The loading tests point the asset root variable at a folder and call
 * load_system_python_baseline, which gives the baseline with its lockfile path, import aliases and
 * extras profiles, or one error text. The fixture fills a temporary folder that a test may damage
 * and fill again, while the last test reads the assets of the source tree.
 */
#include "runtime/python_package_registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/version.h"
#include "runtime/app_paths.h"
#include "runtime/system_python_runtime.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// A name may be followed by a bracketed extras part, a version operator or a comment; markers,
// options, URLs and parentheses give no name at all. Case is folded and a run of '.', '_' and '-'
// becomes one hyphen, with none left at the ends: "Foo__Bar..baz" gives "foo-bar-baz", while "._."
// has nothing left. "pkg-1.0" is all name, since no operator or blank splits it.
TEST(PackageNames, RequirementNamesAndCanonicalForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Requests", "requests"},
      {"  Pillow>=10.0  ", "pillow"},
      {"ruamel.yaml==0.18", "ruamel-yaml"},
      {"Foo__Bar..baz", "foo-bar-baz"},
      {"_private_", "private"},
      {"pkg-1.0", "pkg-1-0"},
      {"pandas[excel, plot]>=2.0", "pandas"},
      {"pandas [excel]", "pandas"},
      {"pkg[a[b]]", "pkg"},
      {"pkg[x][y]>=1", "pkg"},
      {"pkg ~= 1.4", "pkg"},
      {"pkg>=1.0,<2.0", "pkg"},
      {"pkg>=1.0 # note", "pkg"},
      {"numpy; python_version<'3.12'", std::nullopt},
      {"numpy>=1.26; python_version<'3.12'", std::nullopt},
      {"pkg==1.0 --hash=sha256:ab12", std::nullopt},
      {"-r requirements.txt", std::nullopt},
      {"# comment", std::nullopt},
      {"pkg(>=1.0)", std::nullopt},
      {"pkg[extra", std::nullopt},
      {"pkg[x]extra", std::nullopt},
      {"pkg 1.0", std::nullopt},
      {"pkg @ https://h/p.whl", std::nullopt},
      {"._.", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(normalize_requirement_name(line), expected) << line;
  EXPECT_EQ(canonicalize_package_name("a-!-b"), "a-b");
  EXPECT_EQ(canonicalize_package_name("Zope.Interface"), "zope-interface");
}

// An asset folder of its own, named by the variable.
class AssetTest : public ::testing::Test {
 public:
  // Rewrites the four files in full on each call, so a test can damage one and call this again to
  // start afresh. The unknown "extra" field must not stop the load, and an empty lockfile is
  // enough.
  void SetUp() override {
    write("baseline.json", R"({"revision":"r1","python_version":"3.11","packages":["NumPy>=1","six"],"extra":1})");
    write("locks/" + std::string(kRuntimeTarget) + ".requirements.txt", "");
    write("import-aliases.json",
          R"({"revision":"a1","aliases":{"PIL":"Pillow-caps"," pil ":"Pillow-blank","pil":"Pillow","yaml":"PyYAML"}})");
    write("extras-compat.json", R"({"revision":"e1","profiles":{"plot":["matplotlib"]}})");
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_.path() / name).parent_path());
    std::ofstream(root_.path() / name, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path at(const std::string& name) const { return root_.path() / name; }

  testing::TempDir root_;
  // Must stay below root_, whose path it is built from; destruction runs in reverse, so this goes
  // before the folder.
  ScopedEnv variable_{std::string(kSystemPythonAssetRootEnv), root_.path().string()};
};

TEST_F(AssetTest, TheBaselineLoadsWithItsLockfileAndBothRegistries) {
  auto baseline = load_system_python_baseline(kRuntimeTarget);
  ASSERT_TRUE(baseline) << baseline.error();
  EXPECT_EQ(baseline->revision, "r1");
  EXPECT_EQ(baseline->python_version, "3.11");
  EXPECT_EQ(baseline->packages, (std::vector<std::string>{"NumPy>=1", "six"}));
  EXPECT_EQ(baseline->lockfile_path, at("locks/" + std::string(kRuntimeTarget) + ".requirements.txt"));
  EXPECT_EQ(baseline->import_aliases.revision, "a1");
  // Three keys fold to "pil": the one last in byte order ("pil") wins.
  EXPECT_EQ(baseline->import_aliases.aliases,
            (std::map<std::string, std::string>{{"pil", "Pillow"}, {"yaml", "PyYAML"}}));
  EXPECT_EQ(baseline->extras_registry.profiles.at("plot"), std::vector<std::string>{"matplotlib"});

  // Lookup trims blanks, takes the part before the first dot and folds its case, so "pil.Image"
  // finds the alias "pil". ".PIL" has an empty first part, and "numpy" has no alias although it is
  // a baseline package.
  const std::pair<const char*, std::optional<std::string>> imports[] = {
      {"PIL", "Pillow"}, {"pil.Image", "Pillow"}, {"  PIL  ", "Pillow"}, {".PIL", std::nullopt}, {"numpy", std::nullopt}};
  for (const auto& [name, expected] : imports) {
    EXPECT_EQ(distribution_for_import(name, baseline->import_aliases), expected) << name;
  }
}

TEST_F(AssetTest, EachMissingOrBrokenFileEndsTheLoadWithItsText) {
  struct Case {
    const char* name;
    std::function<void(AssetTest&)> damage;
    // The expected start of the error; parse errors go on with the parser's own words.
    std::function<std::string(AssetTest&)> starts;
  };
  const Case cases[] = {
      {"baseline without packages",
       [](AssetTest& t) { t.write("baseline.json", R"({"revision":"r","python_version":"3.11"})"); },
       [](AssetTest& t) { return "failed to parse " + t.at("baseline.json").string() + ": "; }},
      {"python_version as a number",
       [](AssetTest& t) { t.write("baseline.json", R"({"revision":"r","python_version":3.11,"packages":[]})"); },
       [](AssetTest& t) { return "failed to parse " + t.at("baseline.json").string() + ": "; }},
      {"no lockfile for the target",
       [](AssetTest& t) {
         fs::remove(t.at("locks/" + std::string(kRuntimeTarget) + ".requirements.txt"));
         fs::remove(t.at("import-aliases.json"));  // not read after the lockfile check fails
       },
       [](AssetTest&) { return "unsupported system python lockfile target: " + std::string(kRuntimeTarget); }},
      {"extras registry missing", [](AssetTest& t) { fs::remove(t.at("extras-compat.json")); },
       [](AssetTest& t) {
         return "failed to read " + t.at("extras-compat.json").string() + ": No such file or directory (os error 2)";
       }},
      {"alias registry not an object", [](AssetTest& t) { t.write("import-aliases.json", "[]"); },
       [](AssetTest& t) { return "failed to parse " + t.at("import-aliases.json").string() + ": "; }},
  };
  for (const auto& c : cases) {
    // Undoes the damage of the case before, so each load fails for its own reason.
    SetUp();
    c.damage(*this);
    auto baseline = load_system_python_baseline(kRuntimeTarget);
    ASSERT_FALSE(baseline) << c.name;
    EXPECT_TRUE(baseline.error().starts_with(c.starts(*this))) << c.name << ": " << baseline.error();
  }
  // The last case left the alias registry as an array. Once that is restored, the missing field is
  // the one fault, and the error has to name it.
  SetUp();
  write("baseline.json", R"({"revision":"r","python_version":"3.11"})");
  EXPECT_NE(load_system_python_baseline(kRuntimeTarget).error().find("packages"), std::string::npos);
}

// Reads the source tree, so a changed revision, Python version or package list there has to be
// matched here. Aliases still resolve though no packages are listed.
TEST(ShippedAssets, TheBundledBaselineIsTheManagedInterpreterWithNoPackages) {
  ScopedEnv variable(std::string(kSystemPythonAssetRootEnv),
                     (fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap/python").string());
  auto baseline = load_system_python_baseline(kRuntimeTarget);
  ASSERT_TRUE(baseline) << baseline.error();
  EXPECT_EQ(baseline->revision, "linux-1");
  EXPECT_EQ(baseline->python_version, kManagedPythonVersion);
  EXPECT_TRUE(baseline->packages.empty());
  EXPECT_EQ(distribution_for_import("yaml", baseline->import_aliases), std::string("PyYAML"));
  EXPECT_EQ(distribution_for_import("cv2", baseline->import_aliases), std::string("opencv-python"));
}

}  // namespace
}  // namespace halvet
