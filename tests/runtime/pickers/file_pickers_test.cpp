/*
 * Checks how dialog results become local paths and records, how the start folder is chosen, and
 * the pickers that join these steps. The first tests call the conversion functions directly on
 * literal entries and small temporary files. The fixture tests set an answer, call a picker, then
 * compare its result, the recorded dialog request and the remembered folder. The answer has to be
 * set before the picker runs, since the fake otherwise replies with a cancel. One test swaps the
 * fake for an executable script, so that the program's arguments and printed answer are covered
 * too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/logger.h"
#include "platform/desktop.h"
#include "runtime/pickers/file_pickers.h"
#include "runtime/prefs.h"
#include "runtime/pickers/pickers_fixture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// ---- File URLs ----------------------------------------------------------------------------

TEST(FileUrlToPath, LocalPathsAndFileUrls) {
  struct Case {
    const char* entry;
    const char* path;
  };
  // Entries without a scheme pass through unchanged, even relative ones. In URLs the scheme and
  // the host "localhost" match in any letter case, and the query and fragment are dropped. Dot
  // segments are resolved after decoding: "/a/%2E%2e/c" becomes "/a/../c" and then "/c", and
  // climbing above the root stops at the root. A malformed escape such as "%zz" stays as text,
  // while "%25" gives one "%".
  const Case cases[] = {
      {"/home/u/a b.txt", "/home/u/a b.txt"},
      {"relative/dir", "relative/dir"},
      {"file:///My%20Files/a.txt", "/My Files/a.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE://LocalHost/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///a/%2E%2e/c", "/c"},
      {"file:///../../etc", "/etc"},
      {"file:///a/b/", "/a/b/"},
      {"file:///tmp/x?q=1#frag", "/tmp/x"},
      {"file:///caf%C3%A9/%25/a%zz", "/caf\xC3\xA9/%/a%zz"},
      {"file:///R%26D%7Cx", "/R&D|x"},
      {"file://", "/"},
  };
  for (const Case& c : cases) {
    auto path = file_url_to_path(c.entry);
    // ASSERT ends the test on a failure, so the dereference below is reached only with a value
    // present.
    ASSERT_TRUE(path) << c.entry << ": " << path.error();
    EXPECT_EQ(path->string(), c.path) << c.entry;
  }
}

TEST(FileUrlToPath, NonLocalUrlsAreRefusedNamingTheUrl) {
  const char* entries[] = {
      "file://server/share/x.txt",  // a network path
      "file://user@localhost/x",    // not the plain local host
      "http://localhost/x",         // another scheme
      "https://example.com/a.txt",
      "file:relative",              // no hierarchical path
      "file:///a%2Fb",              // a decoded segment holding "/"
      "file:///a%00b",              // NUL
      "file:///%FF.txt",            // not UTF-8
  };
  for (const char* entry : entries) {
    auto path = file_url_to_path(entry);
    ASSERT_FALSE(path) << entry << " gave " << path->string();
    // The message repeats the entry as it was given, not its decoded form, so for the encoded
    // slash it still ends in "a%2Fb".
    EXPECT_EQ(path.error(), std::string("Selected URL is not a local file path: ") + entry);
  }
}

// ---- Picked records ---------------------------------------------------------------------

TEST(PickedRecords, FileMetadataFollowsLinksAndNamesOddPaths) {
  TempDir dir;
  const fs::path report = dir.path() / "report.pdf";
  // The temporary stream is closed at the end of the statement, so all 1234 bytes are on disk
  // before the metadata is read.
  std::ofstream(report) << std::string(1234, 'x');
  fs::create_symlink(report, dir.path() / "link.pdf");
  // The byte 0xFF cannot occur in UTF-8, which makes this a valid Linux file name that has no
  // exact text form.
  const fs::path odd = dir.path() / "bad\xFFname";
  std::ofstream(odd) << "ab";

  auto file = read_path_metadata(report);
  ASSERT_TRUE(file) << file.error();
  // The record is compact JSON with the keys in a fixed order, and the size is a plain number.
  EXPECT_EQ(serialize_picked_file(*file),
            R"({"name":"report.pdf","path":")" + report.string() + R"(","size":1234})");

  auto linked = read_path_metadata(dir.path() / "link.pdf");
  ASSERT_TRUE(linked) << linked.error();
  // The link gives the name and its target gives the size. Without following the link, the size
  // would be the length of the target path instead of 1234.
  EXPECT_EQ(linked->name, "link.pdf");
  EXPECT_EQ(linked->size, 1234u);

  auto odd_file = read_path_metadata(odd);
  ASSERT_TRUE(odd_file) << odd_file.error();
  // A name that is not UTF-8 is replaced as a whole by "file", while the path keeps its readable
  // parts and shows the bad byte as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(odd_file->name, "file");
  EXPECT_EQ(odd_file->path, (dir.path() / "bad\xEF\xBF\xBDname").string());

  // The root has no last component to take a name from, so it gets the same fallback name.
  auto root = read_path_metadata("/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "file");

  auto missing = read_path_metadata(dir.path() / "gone.txt");
  ASSERT_FALSE(missing);
  // Error number 2 is ENOENT on Linux; the text joins the system's message with that number.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(PickedRecords, FolderLabelsAndTheFirstBadEntry) {
  // One entry for each way a label is formed: an ordinary name, a name with outer spaces, the
  // root, a URL and a name that is not UTF-8.
  const std::vector<fs::path> entries = {"/x/My Folder", "/x/ padded /", "/", "file:///x/y%20z", "/x/\xFF"};
  auto folders = collect_picked_folders(entries);
  ASSERT_TRUE(folders) << folders.error();
  const std::string lossy = "/x/\xEF\xBF\xBD";
  // The label is the trimmed last component, but the path keeps its spaces and trailing slash:
  // "/x/ padded /" is labelled "padded". The root and the undecodable name have no usable last
  // component, so the whole path in its text form serves as the label.
  EXPECT_EQ(*folders, (std::vector<PickedFolder>{{"My Folder", "/x/My Folder"},
                                                 {"padded", "/x/ padded /"},
                                                 {"/", "/"},
                                                 {"y z", "/x/y z"},
                                                 {lossy, lossy}}));
  EXPECT_EQ(serialize_picked_folder(folders->front()), R"({"name":"My Folder","path":"/x/My Folder"})");

  // Two entries are unacceptable here, and the error has to name the earlier one. The good entry
  // before them does not lead to a partial list.
  const std::vector<fs::path> with_remote = {"/ok", "smb://host/share", "https://h/x"};
  auto refused = collect_picked_folders(with_remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Selected URL is not a local file path: smb://host/share");
}

// ---- Start folders --------------------------------------------------------------------------

class PickerStart : public PickersFixture {};

TEST_F(PickerStart, DocumentsThenTheAppFolderThenHome) {
  const fs::path documents = home() / "Documents";
  EXPECT_EQ(default_picker_dir(std::nullopt), documents);
  // Returning the path is not enough: the folder must exist after the call, so that a dialog can
  // open in it.
  EXPECT_TRUE(fs::is_directory(documents));

  // A file where Documents should be: the shell's per-application folder, else home.
  fs::remove(documents);
  // The removal above succeeds because the folder is still empty; the file then takes its name, so
  // no folder of that name can be created.
  std::ofstream(documents) << "not a folder";
  const fs::path app_dir = home() / ".local" / "share" / "com.halvet.desktop";
  // With Documents blocked, the folder passed in is next in line, and it is created on demand like
  // Documents was.
  EXPECT_EQ(default_picker_dir(app_dir), app_dir);
  EXPECT_TRUE(fs::is_directory(app_dir));
  // Without an application folder the home folder itself is the last resort.
  EXPECT_EQ(default_picker_dir(std::nullopt), home());
}

TEST_F(PickerStart, DocumentsIsTheFolderTheDesktopNames) {
  const fs::path user_dirs = home() / ".config" / "user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  // This is the xdg-user-dirs format, where "$HOME" inside the quotes has to be expanded before
  // the path can be used.
  std::ofstream(user_dirs) << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(default_picker_dir(std::nullopt), home() / "Dokumente");
  EXPECT_TRUE(fs::is_directory(home() / "Dokumente"));
  // The named folder replaces the default one, so no stray "Documents" may appear next to it.
  EXPECT_FALSE(fs::exists(home() / "Documents"));
  // Nothing is remembered yet, so the start folder falls through to the same default.
  EXPECT_EQ(picker_start_dir(std::nullopt), home() / "Dokumente");

  const fs::path elsewhere = home() / "elsewhere" / "docs";
  // The environment variable wins over the file written above. The object needs a name, because a
  // temporary would be destroyed at the end of this statement, before the calls that depend on it.
  ScopedEnv documents("XDG_DOCUMENTS_DIR", elsewhere.string());
  EXPECT_EQ(default_picker_dir(std::nullopt), elsewhere);
  // Neither "elsewhere" nor "docs" existed before, so the missing parent has to be created as
  // well.
  EXPECT_TRUE(fs::is_directory(elsewhere));
}

TEST_F(PickerStart, RememberedFolderComesFirst) {
  EXPECT_EQ(picker_start_dir(std::nullopt), home() / "Documents");
  const fs::path last = home() / "projects";
  // The folder must exist on disk, because a remembered folder that is gone is dropped when the
  // preferences are loaded.
  fs::create_directories(last);
  remember_last_chat_attachment_dir(last.string());
  EXPECT_EQ(picker_start_dir(std::nullopt), last);
  // An unparsable config.json counts as no remembered folder.
  write_config("{not json");
  EXPECT_EQ(picker_start_dir(std::nullopt), home() / "Documents");
}

// ---- Folder picker ----------------------------------------------------------------------------

class FolderPicker : public PickersFixture {};

TEST_F(FolderPicker, ThreeFoldersKeepDialogOrderAndRememberTheFirst) {
  // The names sort differently from the order in which they are answered, so a picker that sorted
  // its result would fail. The last one holds "|", a character that dialog programs may use as a
  // separator.
  const fs::path a = make_dir("b-first"), b = make_dir("a second"), c = make_dir("c|pipe");
  // The second entry is a URL with an unescaped space, to show that paths and URLs can be mixed in
  // one answer.
  answer({a, "file://" + b.string(), c});
  auto picked = pick_folders_to_mount(std::nullopt);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, (std::vector<PickedFolder>{
                         {"b-first", a.string()}, {"a second", b.string()}, {"c|pipe", c.string()}}));

  ASSERT_EQ(requests().size(), 1u);
  // This refers into a vector that grows with each request, so it must not be used after the next
  // pick.
  const platform::DialogRequest& request = requests()[0];
  EXPECT_TRUE(request.directory);
  EXPECT_TRUE(request.multiple);
  EXPECT_EQ(request.title, "Select folder(s) to mount");
  // Appending an empty component adds a trailing slash, which tells the dialog to open inside the
  // folder instead of preselecting it in its parent.
  EXPECT_EQ(request.default_path, home() / "Documents" / "");
  EXPECT_EQ(remembered(), a.string());

  // The next picker opens where the last pick was.
  answer({c});
  ASSERT_TRUE(pick_folders_to_mount(std::nullopt));
  // Requests accumulate over the test, so index 1 is the second dialog. It opens in the first
  // folder of the earlier pick.
  EXPECT_EQ(requests()[1].default_path, a / "");
  EXPECT_EQ(remembered(), c.string());
}

TEST_F(FolderPicker, OutcomesThatRememberNothing) {
  const fs::path kept = make_dir("kept");
  remember_last_chat_attachment_dir(kept.string());
  // The raw bytes are the baseline, so a rewrite that changed nothing but the formatting would be
  // noticed too.
  const std::string before = slurp(config_path());

  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> error;  // else the number of folders returned
    std::size_t count = 0;
  };
  // A cancel is a success with no folders, unlike a dialog that ends without a reply. A remote
  // entry refuses the whole pick although a good folder comes before it. In the last two cases
  // both folders are returned, yet the first is missing or not absolute and so is not stored.
  const Case cases[] = {
      {"cancel", FakeAnswer::cancel(), std::nullopt, 0},
      {"dialog never answers", FakeAnswer::vanish(), "Folder picker closed unexpectedly"},
      {"no dialog program", FakeAnswer::error("dialog unavailable"), "dialog unavailable"},
      {"remote entry", FakeAnswer::paths({kept, "file://nas/share"}),
       "Selected URL is not a local file path: file://nas/share"},
      {"first folder gone", FakeAnswer::paths({home() / "gone", kept}), std::nullopt, 2},
      {"first folder relative", FakeAnswer::paths({"rel/dir", kept}), std::nullopt, 2},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    auto picked = pick_folders_to_mount(std::nullopt);
    if (c.error) {
      ASSERT_FALSE(picked) << c.name;
      EXPECT_EQ(picked.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(picked) << c.name << ": " << picked.error();
      EXPECT_EQ(picked->size(), c.count) << c.name;
    }
    // Checked after each case, which also means that the next case starts from the same stored
    // folder.
    EXPECT_EQ(slurp(config_path()), before) << c.name;
  }
}

TEST_F(FolderPicker, UnreadableConfigStaysByteIdentical) {
  // The text stops right after a colon, so the object has no end and cannot be parsed.
  const std::string broken = "{\"user_name\": \"ann\", \"custom_llm_apikey\": ";
  write_config(broken);
  const fs::path a = make_dir("a");
  answer({a});
  auto picked = pick_folders_to_mount(std::nullopt);
  // Remembering the folder is a side task: its failure is logged and does not turn the pick into
  // an error.
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->size(), 1u);
  EXPECT_EQ(slurp(config_path()), broken);
  // Only the fixed start of the line is compared, since the parser's own message follows it. The
  // line is at INFO level and is kept because of the fixture's log profile.
  EXPECT_NE(log_text().find("[INFO] [config] Failed to save last chat attachment dir: Failed to parse config: "),
            std::string::npos)
      << log_text();
}

TEST_F(FolderPicker, MissingConfigStartsFromDefaults) {
  const fs::path a = make_dir("a");
  answer({a});
  ASSERT_TRUE(pick_folders_to_mount(std::nullopt));
  auto prefs = load_user_preferences();
  ASSERT_TRUE(prefs) << prefs.error();
  // A missing file is not a failure: the save starts from default preferences, so the folder is
  // the one field that differs from a default object.
  UserPreferences expected;
  expected.last_chat_attachment_dir = a.string();
  EXPECT_EQ(*prefs, expected);
}

// Through a zenity stand-in: a name holding "|" comes back whole, and the start folder
// and title reach the program as single arguments.
TEST_F(FolderPicker, ZenityAnswersSurviveSeparatorsInNames) {
  // Removing the fake backend makes the picker look for a dialog program.
  platform::set_dialog_backend(nullptr);
  TempDir bin;
  const fs::path args = bin.path() / "args";
  const fs::path a = make_dir("x|y"), b = make_dir("two words");
  {
    // The inner scope closes the stream before the script is run. Until then the text may still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(bin.path() / "zenity");
    // The script writes each of its arguments on a line of its own to the args file, then prints
    // the two chosen paths, one per line, as its answer.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\nprintf '%s\\n%s\\n' '" << a.string()
           << "' '" << b.string() << "'\n";
  }
  fs::permissions(bin.path() / "zenity", fs::perms::owner_all);
  // With just this folder on the path, a dialog program installed on the machine cannot be picked
  // up. The script still works, as its interpreter has an absolute path and printf is built into
  // the shell.
  ScopedEnv path("PATH", bin.path().string());
  auto picked = pick_folders_to_mount(std::nullopt);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, (std::vector<PickedFolder>{{"x|y", a.string()}, {"two words", b.string()}}));
  const std::string argv = slurp(args);
  // The newlines on both sides show that the title was one argument; split at its spaces it would
  // cover several lines.
  EXPECT_NE(argv.find("\n--title=Select folder(s) to mount\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("\n--filename=" + (home() / "Documents").string() + "/\n"), std::string::npos) << argv;
}

// ---- File pickers ---------------------------------------------------------------------------

class FilePicker : public PickersFixture {};

TEST_F(FilePicker, ChatFilesGiveRecordsAndRememberTheFirstParent) {
  const fs::path docs = make_dir("docs"), other = make_dir("other");
  // Five bytes here and one below give the sizes expected in the records.
  std::ofstream(docs / "a.pdf") << "12345";
  std::ofstream(other / "R&D.docx") << "x";
  // The second file comes as a URL whose "%26" has to be decoded before the file can be found as
  // "R&D.docx".
  answer({docs / "a.pdf", "file://" + (other / "R%26D.docx").string()});
  auto files = pick_chat_files(std::nullopt);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<PickedFile>{{"a.pdf", (docs / "a.pdf").string(), 5},
                                             {"R&D.docx", (other / "R&D.docx").string(), 1}}));
  // The parent folder of the first file is stored, not the file itself, and the second file's
  // folder plays no part.
  EXPECT_EQ(remembered(), docs.string());

  const platform::DialogRequest& request = requests().back();
  EXPECT_FALSE(request.directory);
  EXPECT_TRUE(request.multiple);
  EXPECT_EQ(request.title, "Select file(s) to attach");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].first, "Supported Files");
  // Vectors compare element by element, so adding or moving a file type in the picker means
  // changing this list as well.
  EXPECT_EQ(request.filters[0].second,
            (std::vector<std::string>{"*.pdf", "*.xlsx", "*.xls", "*.docx", "*.png", "*.jpg", "*.jpeg", "*.gif",
                                      "*.webp", "*.svg", "*.txt", "*.csv", "*.json", "*.md", "*.zip", "*.skill",
                                      "*.pptx", "*.ppt"}));
}

TEST_F(FilePicker, ChatFileFailuresAndCancel) {
  answer(FakeAnswer::cancel());
  auto cancelled = pick_chat_files(std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->empty());

  // The path is a valid local one, so it passes the conversion and fails when the metadata is
  // read.
  answer({home() / "deleted.txt"});
  auto missing = pick_chat_files(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  answer(FakeAnswer::vanish());
  auto vanished = pick_chat_files(std::nullopt);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "File picker closed unexpectedly");
  // No config existed at the start, so its absence shows that none of the three outcomes stored a
  // folder.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(FilePicker, SkillPackageOpensInTheDefaultFolder) {
  const fs::path last = make_dir("last");
  // A remembered folder is set on purpose: the request checked below must still open in Documents.
  remember_last_chat_attachment_dir(last.string());
  const fs::path package = last / "tool.skill";
  std::ofstream(package) << "zip";
  answer({package});
  auto picked = pick_skill_package(std::nullopt);
  ASSERT_TRUE(picked) << picked.error();
  // There are two layers here: the result says whether the pick failed, the optional inside says
  // whether anything was chosen. That is why the record below is reached with two dereferences.
  ASSERT_TRUE(picked->has_value());
  EXPECT_EQ(**picked, (PickedFile{"tool.skill", package.string(), 3}));
  const platform::DialogRequest& request = requests().back();
  EXPECT_FALSE(request.multiple);
  EXPECT_EQ(request.title, "Select a skill package");
  EXPECT_EQ(request.default_path, home() / "Documents" / "");
  EXPECT_EQ(request.filters,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"Skill Packages", {"*.skill", "*.zip"}}}));

  answer(FakeAnswer::cancel());
  auto cancelled = pick_skill_package(std::nullopt);
  ASSERT_TRUE(cancelled);
  // A cancel is a successful result holding an empty optional.
  EXPECT_FALSE(cancelled->has_value());
}

}  // namespace
}  // namespace halvet
