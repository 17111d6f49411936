// PDF text: the structural check, the content-stream stage, the engine stage through the
// poppler stand-in and through a scripted engine, and the engine binding's search.
#include "documents/pdf.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "infra/text.h"
#include "support/pdf_writer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Both libraries carry the same file name in separate folders, because a search by folder adds the
// name "libpdfium.so" itself.
const fs::path kStandin = fs::path(HALVET_BINARY_DIR) / "bin" / "pdfium" / "libpdfium.so";
const fs::path kFakeEngine = fs::path(HALVET_BINARY_DIR) / "bin" / "fake_pdfium" / "libpdfium.so";

// Replaces the process environment with a fixed map and turns the system search off, so that a
// library installed on the machine or a variable set in the shell cannot change a result.
PdfiumSearch search_with(std::map<std::string, std::string> env, std::optional<fs::path> exe_dir = std::nullopt) {
  PdfiumSearch search;
  // The map is moved into the lambda, so the search stays usable after this function returns.
  search.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  search.exe_dir = std::move(exe_dir);
  search.system_search = false;
  return search;
}

// Opening a library that is already loaded gives the same instance, so this reads the counter that
// a binder's load has raised. The handle is not closed, which keeps the library and its counter in
// memory between calls.
int fake_init_count() {
  void* handle = ::dlopen(kFakeEngine.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto count = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_pdfium_init_count"));
  return count();
}

TEST(PdfText, FontCheckAndStages) {
  testing::TempDir dir;
  const fs::path h = dir.path() / "h.pdf";
  const fs::path v = dir.path() / "v.pdf";
  const fs::path cmap = dir.path() / "cmap.pdf";
  testing::write_test_pdf(h, {{.font = testing::TestPdfPage::type0, .text = "Horizontal", .encoding = "Identity-H"}});
  testing::write_test_pdf(v, {{.font = testing::TestPdfPage::type0, .text = "Vertical", .encoding = "Identity-V"}});
  testing::write_test_pdf(cmap, {{.font = testing::TestPdfPage::type0, .text = "Embedded", .encoding = ""}});
  EXPECT_FALSE(find_unsupported_type0_font(h).unsupported);
  EXPECT_FALSE(find_unsupported_type0_font(cmap).unsupported);
  EXPECT_EQ(find_unsupported_type0_font(v).unsupported, "unsupported Type0 font encoding Identity-V");

  // With no variable, no program folder and no system search there is nothing to try. The
  // horizontal text must therefore come from the content-stream stage alone, and the bind error
  // further down ends right after its colon.
  PdfiumBinder none(search_with({}));
  auto horizontal = extract_pdf_text(h, none);
  ASSERT_TRUE(horizontal) << horizontal.error();
  EXPECT_NE(horizontal->find("Horizontal"), std::string::npos);
  // Without an engine the skipped file fails with both stages' texts.
  EXPECT_EQ(extract_pdf_text(v, none).error(),
            "content_stream_text failed: content_stream_text skipped: unsupported Type0 font encoding Identity-V; "
            "pdfium_engine fallback failed: pdfium_bind_failed: ");
  // The first variable names a file and is tried as it stands; the second names a folder and gets
  // the library's name added. The notes follow the order of the search, joined by "; ".
  const std::string missing = (dir.path() / "gone" / "libpdfium.so").string();
  PdfiumBinder gone(search_with({{"HALVET_PDFIUM_LIBRARY_PATH", missing}, {"PDFIUM_LIB_DIR", dir.path().string()}}));
  EXPECT_EQ(extract_pdf_text(v, gone).error(),
            "content_stream_text failed: content_stream_text skipped: unsupported Type0 font encoding Identity-V; "
            "pdfium_engine fallback failed: pdfium_bind_failed: " +
                missing + " missing; " + (dir.path() / "libpdfium.so").string() + " missing");
  // The same vertical file that failed twice above now succeeds, so its text can only come from
  // the engine stage.
  PdfiumBinder standin(search_with({{"HALVET_PDFIUM_LIBRARY_PATH", kStandin.string()}}));
  auto vertical = extract_pdf_text(v, standin);
  ASSERT_TRUE(vertical) << vertical.error();
  EXPECT_NE(vertical->find("Vertical"), std::string::npos);

  // A scanned page: the first stage's (empty) text stands.
  const fs::path scan = dir.path() / "scan.pdf";
  testing::write_test_pdf(scan, {{.font = testing::TestPdfPage::none}});
  // The fallback "x" keeps a failure apart from an empty text: an error would give "x" and fail
  // the check.
  EXPECT_EQ(trim(extract_pdf_text(scan, none).value_or("x")), "");

  // Encrypted: refused in the first stage, then the engine's password class.
  const fs::path locked = dir.path() / "locked.pdf";
  testing::write_encrypted_copy(h, locked);
  // Only the two ends of the message are fixed; the preflight's own reason stands between them.
  const std::string error = extract_pdf_text(locked, standin).error();
  EXPECT_TRUE(error.starts_with("content_stream_text failed: content_stream_text preflight failed: ")) << error;
  EXPECT_TRUE(error.ends_with("pdfium_engine fallback failed: pdfium_load_failed: password error (password required "
                              "or incorrect)"))
      << error;
}

// The fake engine takes the file's content as its script, one line for each page, which lets
// single pages fail on purpose.
TEST(PdfText, ScriptedEngineStage) {
  testing::TempDir dir;
  PdfiumBinder binder(search_with({{"PDFIUM_LIB_DIR", kFakeEngine.parent_path().string()}}));
  auto engine = binder.bind();
  ASSERT_TRUE(engine) << engine.error();
  // Calls the engine stage directly, so the script never has to pass the content-stream stage as a
  // real PDF.
  const auto read = [&](std::string script) {
    const fs::path file = dir.path() / "s.pdf";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    return extract_pdf_text_pdfium(file, *engine);
  };
  // A page without text adds no empty line, so three pages give two lines.
  EXPECT_EQ(read("p1\n\np3").value_or("?"), "p1\np3");
  EXPECT_EQ(read("text~~~").value_or("?"), "text");
  // A page that cannot be opened ends the reading without an error, and the later "b" is lost. A
  // page that opens but has no loadable text, as in the next check, fails the whole file and is
  // named counting from 1.
  EXPECT_EQ(read("a\n!nopage\nb").value_or("?"), "a");
  EXPECT_EQ(read("a\n!notext").error(), "pdfium_text_page_failed: the text of page 2 could not be loaded");
  EXPECT_EQ(read("!password").error(), "pdfium_load_failed: password error (password required or incorrect)");
}

TEST(PdfiumBinding, SearchOrderNotesAndOneInit) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "nope.so").string();
  // Two variables name the same missing file, yet it is noted once. The program folder is searched
  // as well, but its missing candidates leave no note. This check has to come before the link
  // below, which creates the very libpdfium.so that is expected to be missing here.
  PdfiumBinder failing(search_with({{"HALVET_PDFIUM_LIBRARY_PATH", missing},
                                    {"PDFIUM_LIBRARY_PATH", missing},
                                    {"HALVET_PDFIUM_LIB_DIR", dir.path().string()},
                                    {"PDFIUM_LIB_DIR", ""}},
                                   dir.path()));
  EXPECT_EQ(failing.bind().error(), "pdfium_bind_failed: " + missing + " missing; " +
                                        (dir.path() / "libpdfium.so").string() + " missing");

  // A library in the current folder is never loaded.
  const fs::path cwd_lib = dir.path() / "libpdfium.so";
  fs::create_symlink(kFakeEngine, cwd_lib);  // the same library: a load would count its init
  // The current folder belongs to the whole process, so it is put back before the temporary folder
  // is removed and before other tests run.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // Compared as a difference, since an earlier test in the same process may already have
  // initialised the fake engine.
  const int inits_before = fake_init_count();
  // The program folder given here does not exist, which leaves the link in the current folder as
  // the only library that could be picked up by mistake.
  PdfiumBinder cwd(search_with({}, dir.path() / "elsewhere"));
  EXPECT_FALSE(cwd.bind());
  fs::current_path(before);
  EXPECT_EQ(fake_init_count(), inits_before);

  // Two threads bind once; the library is initialised once; later settings change nothing.
  const fs::path exe = dir.path() / "exe";
  fs::create_directories(exe / "pdfium");
  fs::create_symlink(kFakeEngine, exe / "pdfium" / "libpdfium.so");
  // Shared between the test and the binder's search, so that the settings can still be changed
  // after the binder has taken the search over.
  auto env = std::make_shared<std::map<std::string, std::string>>();
  PdfiumSearch changing = search_with({}, exe);
  changing.env = [env](std::string_view name) -> std::optional<std::string> {
    auto found = env->find(std::string(name));
    if (found == env->end()) return std::nullopt;
    return found->second;
  };
  PdfiumBinder shared(std::move(changing));
  const int inits = fake_init_count();
  std::vector<std::jthread> threads;
  std::atomic<int> bound{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (shared.bind()) ++bound;
    });
  }
  // Destroying a jthread joins it, so both binds are finished before the counter is read and
  // before the map, which has no lock, is changed.
  threads.clear();
  EXPECT_EQ(bound.load(), 2);
  fs::remove(exe / "pdfium" / "libpdfium.so");
  (*env)["HALVET_PDFIUM_LIBRARY_PATH"] = missing;
  // The library file is gone and the variable names a missing one, so a new search would fail.
  // Success means that the first result is kept.
  EXPECT_TRUE(shared.bind());
  EXPECT_EQ(fake_init_count(), inits + 1);
}

// The second push of "/app" adds nothing, so the seven entries are six folders and the last path.
// "/app/./lib" stays because paths are compared as written, without resolving the dot.
TEST(PdfiumBinding, CandidateListsDropRepeatedTexts) {
  PdfiumCandidates list;
  push_library_dirs(list, "/app");
  push_library_dirs(list, "/app");
  push_candidate(list, "/app/./lib");
  ASSERT_EQ(list.paths.size(), 7u);
  EXPECT_EQ(list.paths[2], fs::path("/app/pdfium"));
  EXPECT_EQ(list.paths[5], fs::path("/app/resources/pdfium/lib"));
}

// Each input has to come back with either a text or a non-empty error. Two of them hold an object
// that refers to itself, which would trap a reader that follows references without a limit.
TEST(PdfText, HostileInputsEndWithAText) {
  testing::TempDir dir;
  const std::string good = testing::make_test_pdf({{.font = testing::TestPdfPage::standard, .text = "Hostile"}});
  PdfiumBinder none(search_with({}));
  std::vector<std::string> inputs = {good.substr(0, good.size() / 2), "%PDF-1.7\n1 0 obj << /A 1 0 R >> endobj\n",
                                     "%PDF-1.7\n1 0 obj\n[1 0 R 1 0 R]\nendobj\ntrailer << /Root 1 0 R >>\n"};
  // Starts after the nine bytes of a "%PDF-1.7" line, so the header stays whole, and spreads about
  // sixteen changed bytes over the file.
  for (std::size_t at = 9; at < good.size(); at += good.size() / 16) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    inputs.push_back(std::move(flipped));
  }
  for (const std::string& input : inputs) {
    const fs::path file = dir.path() / "h.pdf";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    auto text = extract_pdf_text(file, none);
    // A text is accepted without looking at it, since a changed byte may fall where it does no
    // harm.
    if (!text) {
      EXPECT_FALSE(text.error().empty());
    }
  }
}

}  // namespace
}  // namespace halvet
