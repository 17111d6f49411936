/*
 * Keeps the user's standing preferences in a rules file and reduces them to the short text that
 * counts as rules. Loading the global file creates it from a template in the interface language,
 * or swaps an untouched template for the one in the language asked for; saving checks the text and
 * replaces the file. Both end by reading the file back, so the overview they return shows what is
 * on disk. The two summary loaders only read, one from the app data root and one from a given
 * folder, and give none when there is no rule. Templates consist of headings and comments alone,
 * so a fresh file yields no summary.
 */
#include "chat/global_rules/global_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Stored files are compared with these texts byte for byte to tell whether the user has touched
// them. After a change to any line here, a file holding the earlier wording counts as edited and
// keeps its language. Keep each line a heading, a blank or part of a comment, or the template
// itself would become a rule.
constexpr std::array<std::string_view, 19> kChineseRules = {
    "# Halvet 全局偏好",
    "",
    "<!--",
    "没有长期偏好也可以留空。",
    "这里只写“希望每次都默认遵守”的习惯。",
    "当前任务要求或项目专属规则，不要写这里。",
    "-->",
    "",
    "## 回答方式",
    "<!-- 例：先说结论，再说依据。 -->",
    "",
    "## 风险提醒",
    "<!-- 例：不确定时，请明确说出风险和待确认点。 -->",
    "",
    "## 输出格式",
    "<!-- 例：需要保存时，优先 markdown / json / csv。 -->",
    "",
    "## 其他",
    "<!-- 例：修复问题时，尽量不要硬编码。 -->",
};

constexpr std::array<std::string_view, 19> kJapaneseRules = {
    "# Halvet 全体設定",
    "",
    "<!--",
    "長期的な希望がなければ空のままで構いません。",
    "ここには「毎回の既定にしたいこと」だけを書いてください。",
    "今回だけの依頼やプロジェクト専用ルールは書かないでください。",
    "-->",
    "",
    "## 回答スタイル",
    "<!-- 例: まず結論、その後に根拠を書く。 -->",
    "",
    "## リスクメモ",
    "<!-- 例: 不確かな点があれば、リスクと未確認事項を明記する。 -->",
    "",
    "## 出力形式",
    "<!-- 例: 保存が必要なときは markdown / json / csv を優先する。 -->",
    "",
    "## その他",
    "<!-- 例: 問題修正では、できるだけハードコードを避ける。 -->",
};

constexpr std::array<std::string_view, 19> kEnglishRules = {
    "# Halvet Global Preferences",
    "",
    "<!--",
    "Leave this empty if you have no long-term preferences.",
    "Only write habits you want Halvet to follow by default across tasks.",
    "Do not put task-specific or project-specific rules here.",
    "-->",
    "",
    "## Response style",
    "<!-- Example: Lead with the conclusion, then the evidence. -->",
    "",
    "## Risk notes",
    "<!-- Example: For uncertain topics, call out risks and open questions. -->",
    "",
    "## Output format",
    "<!-- Example: When saving files, prefer markdown / json / csv. -->",
    "",
    "## Other",
    "<!-- Example: Avoid hardcoded fixes when possible. -->",
};

// The global file's path: HALVET.md in the app data root.
Result<fs::path> global_rules_path() {
  auto root = app_data_root();
  if (!root) return fail(std::move(root.error()));
  const fs::path path = *root / kRulesFileName;
  // Callers create and read the parent folder, so a path without one is refused here.
  if (!path.has_parent_path()) return fail("Invalid global rules parent");
  return path;
}

// Cuts closed comments and joins what surrounds them: "a<!--x-->b" becomes "ab". Comments do not
// nest; the first "-->" ends one.
std::string strip_html_comments(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // The search starts after the four characters of the opener, so the dashes in "<!-->" cannot
    // close the comment they open.
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));  // an unclosed comment stays rule text
      return out;
    }
    pos = close + 3;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The position of the first "<!--" without a "-->" after it.
std::optional<std::size_t> unclosed_comment_at(std::string_view text) {
  // Walks the text exactly as `strip_html_comments` does. The two scans must stay alike, so that
  // what saving accepts is also what the summary can strip in full.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) return open;
    pos = close + 3;
  }
}

}  // namespace

OrderedJson GlobalRulesOverview::to_json() const {
  OrderedJson out;
  out["exists"] = exists;
  out["path"] = path;
  out["content"] = content;
  out["default_template"] = default_template;
  if (summary) out["summary"] = *summary;
  if (updated_at) out["updated_at"] = *updated_at;
  return out;
}

std::string write_global_rules_overview_json(const GlobalRulesOverview& overview) {
  return to_json_text(overview.to_json());
}

std::string default_rules_template(std::optional<std::string_view> ui_language) {
  const std::optional<std::string> language = normalize_ui_language(ui_language);
  // English and Japanese are matched by name; any other language, or none, gets the Chinese text.
  // The three arrays need the same length, because the conditional binds them to one reference
  // type.
  const auto& lines = language == "en" ? kEnglishRules : language == "ja" ? kJapaneseRules : kChineseRules;
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Works on the text without comments: blank lines go, then headings with nothing beneath them.
// From "# A", "## B", "be brief", "## C" it keeps "## B" and "be brief": A is followed by another
// heading and C is last.
std::optional<std::string> rules_summary_of(std::string_view text) {
  const std::string stripped = strip_html_comments(text);
  const std::string_view body = trim(stripped);
  if (body.empty()) return std::nullopt;
  // These views point into `stripped`, which has to stay alive and unchanged until the result is
  // built.
  std::vector<std::string_view> lines;
  for (std::string_view line : text_lines(body)) {
    const std::string_view trimmed = trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  auto is_heading = [](std::string_view line) { return starts_with(line, "#"); };
  bool any_rule = false;
  for (std::string_view line : lines) any_rule = any_rule || !is_heading(line);
  // Text made of headings alone gives none rather than an empty summary.
  if (!any_rule) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A heading with nothing under it (last, or followed by another heading) is dropped.
    if (is_heading(lines[i]) && (i + 1 == lines.size() || is_heading(lines[i + 1]))) continue;
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<GlobalRulesOverview> read_rules_overview(const fs::path& folder, std::optional<std::string_view> ui_language) {
  const fs::path path = folder / kRulesFileName;
  GlobalRulesOverview overview;
  overview.path = path_to_string_lossy(path);
  overview.default_template = default_rules_template(ui_language);
  struct stat st {};
  // A missing file is no error: the caller still gets the path and the template. A file that
  // exists but cannot be read does fail.
  if (::stat(path.c_str(), &st) != 0) return overview;
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  overview.exists = true;
  // The summary has to be taken before the text is moved into `content`.
  overview.summary = rules_summary_of(*text);
  overview.content = std::move(*text);
  if (auto modified = file_modified_time(path)) overview.updated_at = rfc3339_utc_offset(*modified);
  return overview;
}

namespace {

// A file that still holds another language's template, byte for byte, was never written by
// the user: it takes the template of the language asked for.
Status retemplate_untouched_rules(const fs::path& path, std::string_view ui_language) {
  const std::string wanted = default_rules_template(ui_language);
  auto text = read_file_text(path);
  // A read failure is passed over here because the overview read that follows in the loader meets
  // the same file and reports it.
  if (!text || *text == wanted) return ok();
  for (std::string_view other : {"en", "ja", "zh"}) {
    if (*text == default_rules_template(other)) return write_file_atomic(path, wanted);
  }
  return ok();
}

}  // namespace

// The file's language changes only when a recognised one is passed; without it an existing file is
// left alone.
Result<GlobalRulesOverview> load_global_rules_overview(std::optional<std::string_view> ui_language) {
  auto path = global_rules_path();
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (auto made = create_dir_all(path->parent_path()); !made) return fail(std::move(made.error()));
    // A file that appeared meanwhile (another window, the user) is kept.
    Status written = write_file_atomic_no_replace(*path, default_rules_template(ui_language));
    // A failed write counts as an error only if there is still no file. If another process created
    // one in between, loading goes on with that file.
    if (!written && ::stat(path->c_str(), &st) != 0) return fail(std::move(written.error()));
  } else if (const auto language = normalize_ui_language(ui_language)) {
    if (Status rewritten = retemplate_untouched_rules(*path, *language); !rewritten)
      return fail(std::move(rewritten.error()));
  }
  return read_rules_overview(path->parent_path(), ui_language);
}

Result<GlobalRulesOverview> save_global_rules(std::string_view content, std::optional<std::string_view> ui_language) {
  auto path = global_rules_path();
  if (!path) return fail(std::move(path.error()));
  if (auto made = create_dir_all(path->parent_path()); !made) return fail(std::move(made.error()));
  const std::string_view trimmed = trim(content);
  std::string text;
  // Saving blank text resets the file to the template instead of leaving it empty.
  if (trimmed.empty()) {
    text = default_rules_template(ui_language);
  } else {
    // Checked before anything is written, so refused text leaves the stored rules as they were.
    // Left unclosed, the comment would be taken for rule text.
    if (const auto open = unclosed_comment_at(trimmed)) {
      const std::size_t line = 1 + count_byte(trimmed.substr(0, *open), '\n');
      return fail(concat("Malformed HTML comment in HALVET.md near line ", line,
                         ": found '<!--' without a closing '-->'. Close the comment or remove it before saving."));
    }
    text = concat(trimmed, "\n");
  }
  // Written beside and renamed over: a crash or a full disk keeps the earlier rules.
  if (auto written = write_file_atomic(*path, text); !written) return fail(std::move(written.error()));
  return read_rules_overview(path->parent_path(), ui_language);
}

// Reads without creating the file, so a missing one gives no summary. The language is left out
// because it affects only the template, which is not used here.
Result<std::optional<std::string>> load_global_rules_summary() {
  auto path = global_rules_path();
  if (!path) return fail(std::move(path.error()));
  auto overview = read_rules_overview(path->parent_path(), std::nullopt);
  if (!overview) return fail(std::move(overview.error()));
  return std::move(overview->summary);
}

Result<std::optional<std::string>> load_folder_rules_summary(const fs::path& folder) {
  // Only a regular file of the folder itself: a link could send a file from elsewhere to
  // the model, and a FIFO of that name would block every turn.
  struct stat st {};
  // `lstat` looks at the name itself, whereas the `stat` in `read_rules_overview` follows links,
  // so this test has to come first. A missing file, a link or a folder gives no summary rather
  // than an error.
  if (::lstat((folder / kRulesFileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::optional<std::string>();
  auto overview = read_rules_overview(folder, std::nullopt);
  if (!overview) return fail(std::move(overview.error()));
  return std::move(overview->summary);
}

}  // namespace halvet
