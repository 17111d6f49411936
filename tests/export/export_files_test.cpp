/*
 * Drives an export from a raw name to a file on disk: the name is cleaned to a stem, the stem is
 * matched with a free path in the folder, and the content is written there without replacing what
 * exists. The Markdown writer joins these steps and rewrites image links to session-relative paths
 * on the way. Tests that touch the disk work in temporary folders and check both the returned
 * values and what is left behind. The file fault hook stays set after the call that sets it, so a
 * test that installs one puts the previous hook back before asserting.
 */
#include "export/export_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/export_markdown.h"
#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

constexpr std::int64_t kMarch14At093005 = 1741944605000;  // 2025-03-14 09:30:05 UTC

TEST(ExportFileNames, SanitizeExportFileStem) {
  struct Case {
    std::string name;
    std::string stem;
  };
  // Letters and digits of other scripts stay, spaces become underscores, and signs such as
  // brackets, slashes and emoji are dropped: "Q1 · Sales" loses its dot but keeps both spaces as
  // "Q1__Sales". One known document suffix comes off, whatever its case, so "notes.md.md" keeps
  // one and ".tar" stays. The cut to 80 comes before the suffix is removed: 78 letters plus ".md"
  // make 81, the cut leaves ".m", and that no longer counts as a suffix. A name with nothing
  // usable left becomes "export_report".
  const std::vector<Case> cases = {
      {"  My report (final).DOCX ", "My_report_final"},
      {"Q1 · Sales", "Q1__Sales"},
      {"市场分析", "市场分析"},
      {"🚀🚀", "export_report"},
      {"___", "export_report"},
      {".md", "export_report"},
      {"report_.md", "report"},
      {"v1.2.tar", "v1.2.tar"},
      {"notes.", "notes."},
      {"notes.md.md", "notes.md"},
      {"Ⅻ and ½ and ٣", "Ⅻ_and_½_and_٣"},
      {"a/b\\c:d", "abcd"},
      {"Report.Markdown", "Report"},
      {std::string(100, 'a') + ".md", std::string(80, 'a')},
      {std::string(78, 'b') + ".md", std::string(78, 'b') + ".m"},
      {std::string("bad\xff" "name"), "badname"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_export_file_stem(c.name), c.stem) << c.name;
}

TEST(ExportFileNames, ChatDocumentStemAndUniquePaths) {
  // The fallback stem holds a date and time, so zone and clock are both pinned to make it exact.
  ScopedTimeZone tz("UTC0");
  ScopedFakeClock clock(from_epoch_ms(kMarch14At093005));
  EXPECT_EQ(chat_document_file_stem(std::nullopt), "chat_document_20250314_093005");
  // A blank title counts as no title and takes the timestamp as well.
  EXPECT_EQ(chat_document_file_stem("  "), "chat_document_20250314_093005");
  EXPECT_EQ(chat_document_file_stem("Weekly Summary"), "Weekly_Summary");

  TempDir dir;
  EXPECT_EQ(unique_export_path(dir.path(), "Weekly_Summary", "md"), dir.path() / "Weekly_Summary.md");
  // With the plain name and _1 both taken, the search goes on to _2.
  std::ofstream(dir.path() / "Weekly_Summary.md") << "x";
  std::ofstream(dir.path() / "Weekly_Summary_1.md") << "x";
  EXPECT_EQ(unique_export_path(dir.path(), "Weekly_Summary", "md"), dir.path() / "Weekly_Summary_2.md");
  // A folder blocks a name just as a file does.
  fs::create_directory(dir.path() / "Folder.md");
  EXPECT_EQ(unique_export_path(dir.path(), "Folder", "md"), dir.path() / "Folder_1.md");
  // fs::exists follows links and would report this name as free, since the target is missing. The
  // link still occupies the name, so the search must look at the entry itself.
  fs::create_symlink(dir.path() / "missing", dir.path() / "Dangling.html");
  EXPECT_EQ(unique_export_path(dir.path(), "Dangling", "html"), dir.path() / "Dangling_1.html");
  // The writers pass a sanitised stem, and the second pass takes a doubled suffix off.
  EXPECT_EQ(unique_export_path(dir.path(), sanitize_export_file_stem("notes.md.md"), "md"), dir.path() / "notes.md");
}

TEST(ExportFileWrites, AtomicWriteNeverReplacesAndLeavesNothingOnFailure) {
  TempDir dir;
  // The folder "deeper" does not exist yet, so the write has to create the parent first.
  const fs::path target = dir.path() / "deeper" / "out.md";
  ASSERT_TRUE(write_export_file_atomically(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // Even an empty file counts as taken: the second write fails and the content stays empty. The
  // error can be told apart from other failures, which lets a writer try another name.
  Status again = write_export_file_atomically(target, "new");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_export_name_taken_error(again.error())) << again.error();
  EXPECT_EQ(slurp(target), "");

  // The hook is asked at each fault point and returns an errno to make that step fail, or 0 to let
  // it run. Here only the fsync fails, after the write has begun and before the file has its final
  // name.
  FileFaultInjector previous = set_file_fault_injector([](FileFault point, const fs::path&) {
    return point == FileFault::fsync ? EIO : 0;
  });
  Status failed = write_export_file_atomically(dir.path() / "fails.md", "body");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the fault
  // would stay on for later tests.
  set_file_fault_injector(previous);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  std::vector<std::string> names;
  // Listing the whole folder catches a leftover temporary file under whatever name, not just
  // "fails.md".
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"deeper"});
  // The single entry is out.md, so neither the successful nor the refused write left a temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "deeper"), fs::directory_iterator()), 1);

  std::ofstream(dir.path() / "leftover") << "x";
  // Hands back the message it was given after removing the file, so a failure path can clean up
  // and return in one step. A file that is not there leaves the message unchanged.
  EXPECT_EQ(discard_file_with_error(dir.path() / "leftover", "the error"), "the error");
  EXPECT_FALSE(fs::exists(dir.path() / "leftover"));
  EXPECT_EQ(discard_file_with_error(dir.path() / "never", "kept"), "kept");
}

// Answer text names pictures; only those whose real path lies in the session folder or a
// folder mounted into it are read.
TEST(ExportImageLinks, AssetReferencesResolveOnlyInsideTheSession) {
  testing::TempDir dir;
  // The temporary folder may itself be reached through a symlink; resolving it first lets the
  // expected paths equal real ones.
  const fs::path root = fs::canonical(dir.path());
  const fs::path session = root / "sessions" / "s1";
  const fs::path mounted = root / "mounted";
  const fs::path outside = root / "outside";
  for (const fs::path& folder : {session / "a", session / "img", mounted, outside}) fs::create_directories(folder);
  for (const fs::path& file : {session / "a" / "b.png", session / "img" / "chart.png", mounted / "m.png",
                               outside / "secret.png", outside / "a b.png"}) {
    std::ofstream(file) << "png";
  }
  // Both links have names inside the session but real paths outside it, so a check of the path
  // text alone would let them through.
  fs::create_symlink(outside / "secret.png", session / "link.png");
  fs::create_directory_symlink(outside, session / "linked_folder");
  const std::vector<fs::path> mounts{mounted};
  struct Case {
    std::string reference;
    std::optional<fs::path> path;
  };
  // An empty optional means the reference is refused. The outside files do exist, so those rows
  // are refused for where they lie and not for being missing: from sessions/s1,
  // "../../outside/secret.png" climbs to the root and reaches a real file. The last row matters
  // because std::filesystem drops the left side when the right side of a join is absolute, so
  // joining the rest after "@session/" could leave the session.
  const std::vector<Case> cases = {
      {"  ", std::nullopt},
      {"@session", session},
      {" @session/ ", session},
      {"@session/a/b.png", session / "a/b.png"},
      {"img\\chart.png", session / "img/chart.png"},
      {(session / "a/b.png").string(), session / "a/b.png"},
      {"file://" + (session / "a/b.png").string(), session / "a/b.png"},
      {(mounted / "m.png").string(), mounted / "m.png"},
      {"@session/missing.png", std::nullopt},
      {"https://e.example/x.png", std::nullopt},
      {"C:\\Users\\u\\p.png", std::nullopt},
      {"file://elsewhere/tmp/x.png", std::nullopt},
      // Outside the session: absolute, file URL, climbing out, links inside pointing out.
      {(outside / "secret.png").string(), std::nullopt},
      {"file://" + (outside / "a%20b.png").string(), std::nullopt},
      {"@session/../../outside/secret.png", std::nullopt},
      {"../../outside/secret.png", std::nullopt},
      {"@session/link.png", std::nullopt},
      {"linked_folder/secret.png", std::nullopt},
      {"@session/" + (outside / "secret.png").string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_asset_file_path(c.reference, session, mounts), c.path) << c.reference;
  // The same file resolved in the table above; without the mount list it is refused.
  EXPECT_EQ(resolve_asset_file_path((mounted / "m.png").string(), session), std::nullopt) << "not mounted here";
  // A drive letter reads as a one-letter scheme, in line with the table, where a Windows path
  // gives no file. A scheme starts with a letter, and a slash before the colon rules it out.
  EXPECT_TRUE(has_url_scheme("C:\\x"));
  EXPECT_TRUE(has_url_scheme("a+b-c.d:rest"));
  EXPECT_FALSE(has_url_scheme("1a:x"));
  EXPECT_FALSE(has_url_scheme("a/b:c"));
}

TEST(ExportImageLinks, RewrittenToSessionRelativePaths) {
  // This folder is not created, so the rewrite has to work from the path text and not from files
  // on disk.
  const fs::path session = "/home/u/Documents/Halvet/sessions/s1";
  struct Case {
    std::string markdown;
    std::string rewritten;
  };
  // Links that cannot be made relative stay exactly as written: web and data: addresses, other
  // folders, a remote file host, a drive path and the bare "@session". A file URL is
  // percent-decoded, so "a%20b.png" becomes "a b.png" and gains angle brackets, without which the
  // space would end the Markdown target.
  const std::vector<Case> cases = {
      {"![a](img\\chart.png)", "![a](img/chart.png)"},
      {"![a](@session/charts/q1.png \"Q1\")", "![a](charts/q1.png \"Q1\")"},
      {"![a](<@session/my charts/q1.png>)", "![a](<my charts/q1.png>)"},
      {"![a](@session/my charts/q1.png)", "![a](my charts/q1.png)"},
      {"![a](file:///home/u/Documents/Halvet/sessions/s1/out/p.png)", "![a](out/p.png)"},
      {"![a](file://localhost/home/u/Documents/Halvet/sessions/s1/a%20b.png)", "![a](<a b.png>)"},
      {"![a](/home/u/Documents/Halvet/sessions/s1/x/p.png)", "![a](x/p.png)"},
      {"![](https://e.example/c.png)", "![](https://e.example/c.png)"},
      {"![a](data:image/png;base64,AAAA)", "![a](data:image/png;base64,AAAA)"},
      {"![a]()", "![a]()"},
      {"![a](@session)", "![a](@session)"},
      {"![a](/home/u/other/p.png)", "![a](/home/u/other/p.png)"},
      {"![a](file://server/home/u/Documents/Halvet/sessions/s1/p.png)",
       "![a](file://server/home/u/Documents/Halvet/sessions/s1/p.png)"},
      {"![a](C:\\Users\\u\\Documents\\Halvet\\sessions\\s1\\p.png)", "![a](C:\\Users\\u\\Documents\\Halvet\\sessions\\s1\\p.png)"},
      {"Text ![a](x.png) and ![b](y/z.png \"t\").", "Text ![a](x.png) and ![b](y/z.png \"t\")."},
  };
  // The rewritten text ends with a newline even though the inputs have none.
  for (const Case& c : cases) EXPECT_EQ(rewrite_export_image_links(c.markdown, session), c.rewritten + "\n") << c.markdown;
  EXPECT_EQ(rewrite_export_image_links(" \n", session), std::unexpected(std::string("Export content is empty")));
}

TEST(ExportMarkdownWriter, NamesAndContent) {
  TempDir dir;
  const fs::path session = dir.path() / "sessions" / "s1";
  // The session folder does not exist yet and comes into being with the first export. The
  // preferred name wins over the title.
  auto first = write_markdown_export(session, "report.md", "Ignored", "# R\n\n![c](@session/c.png)");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, session / "report.md");
  EXPECT_EQ(first->file_name, "report.md");
  EXPECT_EQ(slurp(first->path), "# R\n\n![c](c.png)\n");
  auto second = write_markdown_export(session, "report.md", std::nullopt, "# R");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_name, "report_1.md");
  // A blank preferred name falls through to the title.
  auto titled = write_markdown_export(session, "  ", "Weekly Summary", "# R");
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->file_name, "Weekly_Summary.md");

  // A lone code fence with nothing in it counts as no content, and the refusal comes before a file
  // is made.
  EXPECT_EQ(write_markdown_export(session, "empty", std::nullopt, "```\n```"),
            std::unexpected(std::string("Export content is empty")));
  EXPECT_FALSE(fs::exists(session / "empty.md"));
}

// A name taken between the choice and the rename: the writer moves to the next free name
// and the file that took the name keeps its content.
TEST(ExportMarkdownWriter, ANameTakenBeforeTheRenameMovesToTheNextFreeName) {
  TempDir dir;
  const fs::path taken = dir.path() / "Taken.md";
  // The fsync for Taken.md happens once that name is chosen but before the final rename, so
  // creating the file here stages the race without threads. Returning 0 lets the write go on into
  // the collision. The retry uses Taken_1.md, which does not match and is left alone.
  FileFaultInjector previous = set_file_fault_injector([&](FileFault point, const fs::path& path) {
    if (point == FileFault::fsync && path == taken && !fs::exists(taken)) std::ofstream(taken) << "other";
    return 0;
  });
  auto written = write_markdown_export(dir.path(), "Taken", std::nullopt, "# Mine");
  // The hook holds references to locals of this test, so it must be gone before an ASSERT can
  // return.
  set_file_fault_injector(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->file_name, "Taken_1.md");
  EXPECT_EQ(slurp(taken), "other");
  EXPECT_EQ(slurp(written->path), "# Mine\n");
  // Taken.md and Taken_1.md: the abandoned first attempt left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Twenty exports of one session under one preferred name, at once: every one gets a file of
// its own with its own content; none replaces another's.
TEST(ExportMarkdownWriter, RacingWritersKeepEveryExport) {
  TempDir dir;
  constexpr int kWriters = 20;
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own slot and needs no lock. The preset error
  // makes a slot that was never filled fail below.
  std::vector<Result<ExportedFile>> results(kWriters, std::unexpected(std::string("not run")));
  std::atomic<int> ready{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // A start gate: each thread reports in and spins until all twenty have, so that the writes
      // overlap as far as possible.
      ready.fetch_add(1);
      while (ready.load() < kWriters) std::this_thread::yield();
      results[static_cast<std::size_t>(i)] =
          write_markdown_export(dir.path(), "Shared", std::nullopt, "# Export " + std::to_string(i) + "\n\nbody");
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<fs::path> paths;
  for (int i = 0; i < kWriters; ++i) {
    const auto& result = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(result) << result.error();
    paths.insert(result->path);
    EXPECT_EQ(slurp(result->path), "# Export " + std::to_string(i) + "\n\nbody\n");
  }
  // The set drops duplicates, so two writers given the same path would bring the size below
  // twenty.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kWriters);
}

}  // namespace
}  // namespace halvet
