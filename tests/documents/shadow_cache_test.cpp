#include "documents/shadow_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "support/isolated_home.h"
#include "support/runtime_tree.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

void write_shadow_file(const fs::path& path, std::int64_t mtime_epoch_ms) {
  std::ofstream(path) << "x";
  const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(mtime_epoch_ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Each failing step of the two writers: the folder (its parent is a file), the text file and
// the record (a fault when it is moved into place). The text names the step and keeps the system's
// error; what a failed step would have written next is not written.
TEST(ShadowCache, WriterFailuresNameTheirStep) {
  const struct Row {
    const char* name;
    bool blocked_folder;
    const char* faulty_file;  // file name whose write fails; none: no fault
    bool failure_record;      // write_shadow_failure_meta instead of the entry
    const char* prefix;
  } rows[] = {
      {"entry folder", true, nullptr, false, "shadow_cache_dir_failed: "},
      {"entry text", false, "k.shadow.txt", false, "shadow_text_write_failed: "},
      {"entry record", false, "k.shadow.meta.json", false, "shadow_meta_write_failed: "},
      {"failure folder", true, nullptr, true, "shadow_cache_dir_failed: "},
      {"failure record", false, "k.shadow.meta.json", true, "shadow_meta_write_failed: "},
  };
  for (const Row& row : rows) {
    testing::TempDir dir;
    fs::path folder = dir.path() / "cache";
    if (row.blocked_folder) {
      std::ofstream(dir.path() / "file") << "x";
      folder = dir.path() / "file" / "cache";
    }
    const fs::path text = folder / "k.shadow.txt";
    const fs::path meta = folder / "k.shadow.meta.json";
    const std::string faulty = row.faulty_file ? row.faulty_file : "";
    testing::ScopedFileFaults faults([faulty](FileFault point, const fs::path& path) {
      return point == FileFault::rename && !faulty.empty() && path.filename() == faulty ? EIO : 0;
    });
    ShadowCacheMeta record;
    record.original_path = "/w/a.docx";
    record.original_type = "docx";
    const Status written = row.failure_record
                               ? write_shadow_failure_meta(meta, "/w/a.docx", "docx", 3, 4, "DOCUMENT_EMPTY_TEXT",
                                                           "No text.", std::nullopt)
                               : write_shadow_cache_entry(text, meta, "body", record);
    ASSERT_FALSE(written.has_value()) << row.name;
    EXPECT_TRUE(written.error().starts_with(row.prefix)) << row.name << ": " << written.error();
    if (row.faulty_file) {
      EXPECT_EQ(written.error(), row.prefix + os_error_text(EIO)) << row.name;
    } else {
      EXPECT_GT(written.error().size(), std::string_view(row.prefix).size()) << row.name;
    }
    EXPECT_FALSE(fs::exists(meta)) << row.name;
    if (faulty == "k.shadow.txt" || row.blocked_folder) {
      EXPECT_FALSE(fs::exists(text)) << row.name;
    }
    if (faulty == "k.shadow.meta.json" && !row.failure_record) {
      EXPECT_EQ(testing::slurp(text), "body") << row.name;
    }
  }
}

TEST(ShadowCache, KeyAndPaths) {
  // FNV-1a 64 of "D:\work\report.pdf#12#34#pdf", worked out independently.
  EXPECT_EQ(shadow_cache_key("D:\\work\\report.pdf", 12, 34, "pdf"), "490d6f1ddbafc787");
  EXPECT_NE(shadow_cache_key("/a/r.pdf", 12, 34, "pdf"), shadow_cache_key("/a/r.pdf", 12, 35, "pdf"));
  const auto [text, meta] = shadow_cache_paths("/c", "00ab");
  EXPECT_EQ(text, fs::path("/c/00ab.shadow.txt"));
  EXPECT_EQ(meta, fs::path("/c/00ab.shadow.meta.json"));
}

TEST(ShadowCache, PruneByAgeThenByCount) {
  testing::TempDir dir;
  const std::int64_t cutoff = 1'000'000'000'000;
  // An old pair, an old pair whose text file is recent (kept), an orphan old text file, an
  // orphan recent text file, and an unrelated old file.
  write_shadow_file(dir.path() / "old.shadow.meta.json", cutoff - 5000);
  write_shadow_file(dir.path() / "old.shadow.txt", cutoff - 5000);
  write_shadow_file(dir.path() / "mixed.shadow.meta.json", cutoff - 5000);
  write_shadow_file(dir.path() / "mixed.shadow.txt", cutoff + 5000);
  write_shadow_file(dir.path() / "orphan.shadow.txt", cutoff - 5000);
  write_shadow_file(dir.path() / "fresh.shadow.txt", cutoff + 5000);
  write_shadow_file(dir.path() / "other.bin", cutoff - 5000);
  prune_shadow_cache_dir(dir.path(), cutoff);
  EXPECT_FALSE(fs::exists(dir.path() / "old.shadow.meta.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.shadow.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "mixed.shadow.meta.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "mixed.shadow.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "orphan.shadow.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "fresh.shadow.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "other.bin"));

  // With "mixed", 131 candidates: the three oldest go, whatever the listing order.
  for (int i = 0; i < 130; ++i) {
    const std::string key = "k" + std::to_string(i);
    write_shadow_file(dir.path() / (key + ".shadow.meta.json"), cutoff + 10'000 + i * 1000);
    write_shadow_file(dir.path() / (key + ".shadow.txt"), cutoff + 10'000 + i * 1000);
  }
  prune_shadow_cache_dir(dir.path(), cutoff);
  EXPECT_FALSE(fs::exists(dir.path() / "mixed.shadow.meta.json"));  // the oldest candidate
  EXPECT_FALSE(fs::exists(dir.path() / "k0.shadow.meta.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "k0.shadow.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "k1.shadow.meta.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "k2.shadow.meta.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "k129.shadow.txt"));
}

TEST(ShadowCache, PruneBoundaryAndForeignNames) {
  testing::TempDir dir;
  const std::int64_t cutoff = 1'000'000'000'000;
  write_shadow_file(dir.path() / "edge.shadow.meta.json", cutoff);  // equal to the cut-off: kept
  write_shadow_file(dir.path() / "failed.shadow.meta.json", cutoff - 1);  // a failure record, no text
  for (std::string_view name : {"notes.txt", "a.meta.json", "report.shadow.txt.bak"}) {
    write_shadow_file(dir.path() / std::string(name), cutoff - 5000);
  }
  fs::create_directory(dir.path() / "old.shadow.meta.json");
  prune_shadow_cache_dir(dir.path(), cutoff);
  EXPECT_TRUE(fs::exists(dir.path() / "edge.shadow.meta.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "failed.shadow.meta.json"));
  for (std::string_view name : {"notes.txt", "a.meta.json", "report.shadow.txt.bak", "old.shadow.meta.json"}) {
    EXPECT_TRUE(fs::exists(dir.path() / std::string(name))) << name;
  }
  // The key of a 128-bit time is still 16 digits of FNV-1a.
  EXPECT_EQ(shadow_cache_key("a", 0, static_cast<ShadowMtimeMs>(1) << 64, "pdf").size(), 16u);
}

TEST(ShadowCache, PrepareCreatesTheFolderUnderTheAppData) {
  testing::IsolatedHome home;
  auto folder = prepare_shadow_cache_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, home.app_data() / "runtime" / "cache" / "document_text" / "shadow");
  EXPECT_TRUE(fs::is_directory(*folder));
}

}  // namespace
}  // namespace halvet
