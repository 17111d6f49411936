// Reading the missing module from a run's standard error and mapping it to its package.
#include "tools/python/missing_import.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

TEST(MissingImport, ModulePaths) {
  for (const char* good : {"a", "a.b.c", "_x1", "PIL"}) EXPECT_TRUE(is_valid_module_path(good)) << good;
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "a-b", "a b"}) EXPECT_FALSE(is_valid_module_path(bad)) << bad;
}

TEST(MissingImport, DetectionLines) {
  const ImportAliasRegistry registry{
      .revision = "r",
      .aliases = {{"pandas", "pandas"}, {"yaml", "pyyaml"}, {"pil", "pillow"}, {"x", "x-pkg"}, {"cv2", "opencv"}}};
  const auto loader = [&] { return Result<ImportAliasRegistry>(registry); };
  const struct {
    const char* stderr_text;
    std::optional<MissingImport> expected;
  } cases[] = {
      {"Traceback\nModuleNotFoundError: No module named 'pandas'\n", MissingImport{"pandas", "pandas"}},
      {"ImportError: No module named yaml.constructor\r\n", MissingImport{"yaml.constructor", "pyyaml"}},
      {"ModuleNotFoundError: No module named 'PIL'", MissingImport{"PIL", "pillow"}},
      // A trailing dot fails; the next line is tried.
      {"ModuleNotFoundError: No module named 'cv2.'\nImportError: No module "
       "named x",
       MissingImport{"x", "x-pkg"}},
      // An unclosed quote runs to the end of the line.
      {"ModuleNotFoundError: No module named \"pandas", MissingImport{"pandas", "pandas"}},
      {"ModuleNotFoundError: No module named 'x'; 'y' is not a package", MissingImport{"x", "x-pkg"}},
      {"ImportError: No module named x!more", MissingImport{"x", "x-pkg"}},
      // Both patterns on a line: ModuleNotFoundError first.
      {"ImportError: No module named yaml ModuleNotFoundError: No module named "
       "'pandas'",
       MissingImport{"pandas", "pandas"}},
      {"ModuleNotFoundError: No module named 'requests'", std::nullopt},  // not in the registry
      {"ModuleNotFoundError: No module named ", std::nullopt},
      {"ModuleNotFoundError: No module named (x)", std::nullopt},
      {"NameError: name 'x' is not defined", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    EXPECT_EQ(detect_missing_import(c.stderr_text, loader), c.expected);
  }
  // An unloadable registry gives no repair.
  EXPECT_EQ(detect_missing_import("ModuleNotFoundError: No module named 'pandas'",
                                  [] { return Result<ImportAliasRegistry>(fail(std::string("no file"))); }),
            std::nullopt);
}

}  // namespace
}  // namespace halvet
