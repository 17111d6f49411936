#include "tools/skills/skill_resource_snapshot.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "tools/skills/skill_resources.h"
#include "tools/skills/skill_scripts.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The phrase tables, in their documented order.
constexpr std::array<std::string_view, 34> kMustReadPhrases{
    "read this first",  "first read",         "must read",         "must consult",
    "required",         "always read",        "always consult",    "before using this skill",
    "before starting",  "before continuing",  "before running scripts", "before running any script",
    "before analysis",  "before any work",    "applies to every",  "apply to every",
    "all tasks",        "any task",           "every task",        "every run",
    "cross-cutting",    "必须先",             "务必",              "不可选",
    "非可选",           "不是可选",           "并非可选",          "开始前",
    "继续前",           "所有任务",           "任何任务",          "任意任务",
    "全部任务",         "每次"};
constexpr std::array<std::string_view, 8> kRequiredTemplatePhrases{
    "required template", "required scaffold", "must use", "always use", "必须先使用", "必须使用", "务必使用", "必需模板"};
constexpr std::array<std::string_view, 16> kReferenceWords{
    "references/", "reference", "references", "resource", "resources", "guide", "guides", "doc",
    "docs",        "document",  "documents",  "资料",     "参考",      "指南",  "文档",   "资源"};
constexpr std::array<std::string_view, 11> kAssetWords{"assets/", "asset",  "assets", "template", "scaffold", "start from",
                                                       "report",  "模板",   "素材",   "资产",     "脚手架"};
constexpr std::array<std::string_view, 8> kOptionalMarkers{"if needed", "unless ", "where appropriate", "as needed",
                                                           "optional",  "可选",    "如需",              "需要时"};
constexpr std::array<std::string_view, 23> kTimingPhrases{
    " before ",       "when ",           "when making",     "when naming",     "when collecting", "when drafting",
    "when rendering", "when generating", "when outputting", "before making",   "before naming",   "before collecting",
    "before ranking", "before drafting", "before rendering", "before generating", "before outputting",
    "before explaining", "before claiming", "for stable demo", "for demo", "for html", "for final report"};
constexpr std::array<std::string_view, 13> kChineseActionVerbs{"提出", "命名", "收集", "检索", "排序", "草拟", "撰写",
                                                               "渲染", "生成", "输出", "解释", "判断", "分析"};
constexpr std::array<std::string_view, 28> kStopWords{
    "or",     "md",     "use",    "for",     "the",      "and",       "read",      "when",       "with",      "from",
    "this",   "that",   "step",   "html",    "using",    "after",     "steps",     "asset",      "before",    "claims",
    "making", "assets", "consult", "drafting", "rendering", "reference", "generating", "references"};
constexpr std::array<std::string_view, 17> kDomainTerms{"专利", "文献", "论文", "申请人", "供应链", "供应商",
                                                        "配置", "证据", "检索", "报告", "演示", "示例",
                                                        "模板", "渲染", "输出", "质量屋", "矩阵"};
constexpr std::array<std::string_view, 4> kReferenceWorkflowWords{"playbook", "workflow", "contract", "checklist"};
constexpr std::array<std::string_view, 5> kAssetOutputWords{"output scaffold", "output template", "渲染", "生成", "输出"};
constexpr std::array<std::string_view, 5> kOptionalNegations{"并不是", "不是", "并非", "不", "非"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains_text(text, p); });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }
bool is_mention_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

// The word "optional" with no letter, digit or "_" directly around it.
bool has_standalone_optional(std::string_view text) {
  constexpr std::string_view word = "optional";
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open = at == 0 || !is_word_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool close = end == text.size() || !is_word_char(text[end]);
    if (open && close) return true;
  }
  return false;
}

bool has_unnegated_kexuan(std::string_view text) {
  constexpr std::string_view word = "可选";
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::string_view before = trim_end(text.substr(0, at));
    const bool negated = std::any_of(kOptionalNegations.begin(), kOptionalNegations.end(),
                                     [&](std::string_view n) { return ends_with(before, n); });
    if (!negated) return true;
  }
  return false;
}

// Trimmed, quotes and brackets stripped at both ends, ASCII-lower-cased; appended unless
// shorter than two bytes, a reference word, or already present.
void add_activation_term(std::vector<std::string>& terms, std::string_view raw) {
  constexpr std::string_view strip = "\"'()[]`";
  std::string_view term = trim(raw);
  while (!term.empty() && strip.find(term.front()) != std::string_view::npos) term.remove_prefix(1);
  while (!term.empty() && strip.find(term.back()) != std::string_view::npos) term.remove_suffix(1);
  std::string lower = ascii_lower(term);
  if (lower.size() < 2 || lower == "reference" || lower == "references") return;
  if (std::find(terms.begin(), terms.end(), lower) != terms.end()) return;
  terms.push_back(std::move(lower));
}

std::string last_path_stem(std::string_view mention) {
  const std::size_t slash = mention.rfind('/');
  std::string_view name = slash == std::string_view::npos ? mention : mention.substr(slash + 1);
  return fs::path(std::string(name)).stem().string();
}

// Lines split at line feeds, a carriage return before one removed; no empty rest after a
// final line feed.
std::vector<std::string_view> split_document_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool starts_as_table_row(std::string_view line) { return starts_with(trim_start(line), "|"); }

int requirement_rank(std::string_view requirement) {
  if (requirement == "required") return 3;
  if (requirement == "conditional") return 2;
  return 1;
}

// Whether a lead line carries its must-read or required wording onto the list below it.
bool lead_line_applies(std::string_view lead) {
  const std::string lower = ascii_lower(lead);
  if (has_optional_marker(lower)) return false;
  return (has_must_read_phrase(lower) && mentions_reference_words(lower)) ||
         (has_required_phrase(lower) && mentions_asset_words(lower));
}

std::optional<SkillResourceUsePolicy> classify_mention(std::string_view line, std::string_view context,
                                                       std::string_view mention) {
  const std::string cl = ascii_lower(context);
  const std::string s = ascii_lower(strip_path_mentions(context));
  SkillResourceUsePolicy policy;
  if (starts_with(mention, "references/")) {
    const std::string_view body = trim_start(line);
    const std::string_view before = body.substr(0, body.find("references/"));
    if (starts_with(body, "-") && (contains_text(before, "->") || contains_text(before, "→") || contains_text(before, "=>"))) {
      policy.requirement = "alternative";
      policy.group = "skill_md_reference_routing";
      return policy;
    }
    if (!has_optional_marker(s) && has_must_read_phrase(s)) {
      policy.requirement = "required";
      return policy;
    }
    if (!has_optional_marker(cl) && (contains_any(cl, kReferenceWorkflowWords) || has_timing_cue(cl))) {
      policy.activation_terms = collect_activation_terms(context, mention);
      if (policy.activation_terms.empty()) return std::nullopt;
      policy.requirement = "conditional";
      return policy;
    }
    return std::nullopt;
  }
  if (!has_optional_marker(s) && has_required_phrase(s)) {
    policy.requirement = "required";
    return policy;
  }
  if (!has_optional_marker(cl) && (has_timing_cue(cl) || contains_any(cl, kAssetOutputWords))) {
    policy.activation_terms = collect_activation_terms(context, mention);
    if (policy.activation_terms.empty()) return std::nullopt;
    policy.requirement = "conditional";
    return policy;
  }
  return std::nullopt;
}

SkillResourceAction resource_action(std::string_view action, std::string_view skill, const std::string& resource_id,
                                    std::optional<std::string> script_id = std::nullopt) {
  return SkillResourceAction{.action = std::string(action),
                             .resource_id = resource_id,
                             .name = std::string(skill),
                             .script_id = std::move(script_id)};
}

OrderedJson resource_action_json(const SkillResourceAction& action) {
  OrderedJson out = OrderedJson::object();
  out["tool"] = action.tool;
  out["action"] = action.action;
  out["resource_id"] = action.resource_id;
  if (action.name) out["name"] = *action.name;
  if (action.script_id) out["script_id"] = *action.script_id;
  return out;
}

constexpr std::array<std::string_view, 5> kKindOrder{"skill_md", "manifest", "reference", "asset", "script"};
std::size_t kind_rank(std::string_view kind) {
  return static_cast<std::size_t>(std::find(kKindOrder.begin(), kKindOrder.end(), kind) - kKindOrder.begin());
}

// One descriptor built by the snapshot of a single call.
struct SnapshotBuilder {
  std::string_view skill;
  const fs::path& dir;
  std::string_view handle_root;
  const std::map<std::string, SkillResourceUsePolicy>& requirements;
  std::vector<SkillResourceDescriptor> out;

  void add_file(const std::string& relative, std::string_view kind, const SkillScriptEntry* script) {
    // One open gives the regular-file test, the size and the digest of the same file.
    std::optional<RegularFileDigest> file = regular_file_sha256(dir / fs::path(relative));
    if (!file) return;
    SkillResourceDescriptor d;
    d.size_bytes = file->size_bytes;
    d.content_sha256 = std::move(file->sha256_hex);
    d.resource_id = format_skill_resource_id(skill, kind, relative);
    d.kind = std::string(kind);
    d.relative_path = relative;
    d.actions.read_resource = resource_action("read_resource", skill, d.resource_id);
    if (kind == "asset") d.actions.materialize_resource = resource_action("materialize_resource", skill, d.resource_id);
    if (script) {
      d.actions.run_script = resource_action("run_script", skill, d.resource_id, script->script_id);
      d.script_id = script->script_id;
      d.runner = std::string(script_runner_name(script->runner));
    }
    d.path_ref = concat(handle_root, "/", relative);
    d.mime = skill_resource_mime(relative);
    if (auto policy = requirements.find(relative); policy != requirements.end()) d.use_policy = policy->second;
    out.push_back(std::move(d));
  }

  void add_folder(std::string_view folder, std::string_view kind, const std::vector<SkillScriptEntry>* scripts) {
    for (const std::string& relative : list_skill_folder_files(dir, folder, true)) {
      const SkillScriptEntry* script = nullptr;
      if (scripts) {
        auto found = std::find_if(scripts->begin(), scripts->end(),
                                  [&](const SkillScriptEntry& e) { return e.relative_path == relative; });
        if (found != scripts->end()) script = &*found;
      }
      add_file(relative, kind, script);
    }
  }
};

}  // namespace

bool is_skill_doc_list_item(std::string_view line) {
  const std::string_view rest = trim_start(line);
  if (rest.size() >= 2 && (starts_with(rest, "- ") || starts_with(rest, "* "))) return true;
  const std::size_t dot = rest.find(". ");
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with_optional_marker(std::string_view lower) {
  const std::string_view rest = trim_start(lower);
  return std::any_of(kOptionalMarkers.begin(), kOptionalMarkers.end(),
                     [&](std::string_view m) { return starts_with(rest, m); });
}

bool has_optional_marker(std::string_view lower) {
  if (starts_with_optional_marker(lower)) return true;
  if (has_standalone_optional(lower) && !contains_text(lower, "not optional") && !contains_text(lower, "non-optional"))
    return true;
  return has_unnegated_kexuan(lower);
}

bool has_must_read_phrase(std::string_view lower) { return contains_any(lower, kMustReadPhrases); }
bool has_required_phrase(std::string_view lower) {
  return has_must_read_phrase(lower) || contains_any(lower, kRequiredTemplatePhrases);
}
bool mentions_reference_words(std::string_view lower) { return contains_any(lower, kReferenceWords); }
bool mentions_asset_words(std::string_view lower) { return contains_any(lower, kAssetWords); }

bool has_timing_cue(std::string_view lower) {
  const std::string_view rest = trim_start(lower);
  if (starts_with(rest, "step ") || starts_with(rest, "step\t") || starts_with(rest, "步骤") ||
      starts_with(rest, "for "))
    return true;
  if (starts_with(lower, "before ")) return true;
  if (contains_any(lower, kTimingPhrases)) return true;
  if (contains_text(lower, "前") && contains_any(lower, kChineseActionVerbs)) return true;
  if (contains_text(lower, "当") && contains_text(lower, "时")) return true;
  return contains_text(lower, "用于") || contains_text(lower, "用来");
}

std::vector<std::string> collect_activation_terms(std::string_view context, std::string_view mention) {
  std::vector<std::string> terms;
  const std::string stem = last_path_stem(mention);
  add_activation_term(terms, stem);
  std::string spaced = stem;
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  add_activation_term(terms, spaced);

  std::size_t at = 0;
  while (at < context.size()) {
    while (at < context.size() && !is_ascii_alnum(context[at])) ++at;
    std::size_t end = at;
    while (end < context.size() && is_ascii_alnum(context[end])) ++end;
    const std::string_view token = context.substr(at, end - at);
    at = end;
    if (token.size() < 2 || token.size() > 32) continue;
    if (std::none_of(token.begin(), token.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; })) continue;
    const std::string lower = ascii_lower(token);
    if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
    add_activation_term(terms, lower);
  }
  for (std::string_view term : kDomainTerms)
    if (contains_text(context, term)) add_activation_term(terms, term);
  return terms;
}

OrderedJson skill_resource_use_policy_json(const SkillResourceUsePolicy& policy) {
  OrderedJson out = OrderedJson::object();
  out["requirement"] = policy.requirement;
  out["enforce_before"] = json_text_array<OrderedJson>(policy.enforce_before);
  if (!policy.activation_terms.empty()) out["activation_terms"] = json_text_array<OrderedJson>(policy.activation_terms);
  out["source"] = policy.source;
  out["source_line"] = policy.source_line;
  if (policy.group) out["group"] = *policy.group;
  return out;
}

std::vector<std::string> extract_path_mentions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t ref = text.find("references/", pos);
    const std::size_t asset = text.find("assets/", pos);
    const std::size_t at = std::min(ref, asset);
    if (at == std::string_view::npos) break;
    const std::size_t prefix = at == ref ? std::string_view("references/").size() : std::string_view("assets/").size();
    std::size_t end = at;
    while (end < text.size() && is_mention_char(text[end])) ++end;
    std::string_view run = text.substr(at, end - at);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (!contains_text(run, "..") && std::find(out.begin(), out.end(), run) == out.end()) out.emplace_back(run);
    pos = at + prefix;
  }
  return out;
}

std::string strip_path_mentions(std::string_view text) {
  std::string out(text);
  for (const std::string& mention : extract_path_mentions(text)) out = replace_all_text(std::move(out), mention, " ");
  return out;
}

std::map<std::string, SkillResourceUsePolicy> parse_skill_md_requirements(const fs::path& skill_dir) {
  std::map<std::string, SkillResourceUsePolicy> map;
  if (!read_skill_manifest_document(skill_dir)) return map;
  Result<std::string> text = read_file_text(skill_dir / kSkillMdFileName);
  if (!text || !is_valid_utf8(*text)) return map;

  std::optional<std::string> lead;
  std::uint64_t number = 0;
  for (std::string_view line : split_document_lines(*text)) {
    ++number;
    const std::vector<std::string> mentions = extract_path_mentions(line);
    if (mentions.empty()) {
      if (trim(line).empty() || starts_as_table_row(line)) {
        lead.reset();
      } else if (!is_skill_doc_list_item(line)) {
        lead = std::string(trim(line));
      }
      continue;
    }
    std::string context(line);
    if (is_skill_doc_list_item(line) && lead && lead_line_applies(*lead)) context = concat(*lead, "\n", line);
    for (const std::string& mention : mentions) {
      if (!is_regular_file_followed(skill_dir / fs::path(mention))) continue;
      if (starts_as_table_row(line)) continue;
      if (starts_with_optional_marker(ascii_lower(line))) continue;
      std::optional<SkillResourceUsePolicy> policy = classify_mention(line, context, mention);
      if (!policy) continue;
      policy->source_line = number;
      auto [slot, inserted] = map.try_emplace(mention, *policy);
      if (!inserted && requirement_rank(policy->requirement) > requirement_rank(slot->second.requirement))
        slot->second = std::move(*policy);
    }
  }
  return map;
}

OrderedJson skill_resource_descriptor_json(const SkillResourceDescriptor& d) {
  OrderedJson out = OrderedJson::object();
  out["resource_id"] = d.resource_id;
  out["kind"] = d.kind;
  out["relative_path"] = d.relative_path;
  out["path_ref"] = d.path_ref;
  out["content_sha256"] = d.content_sha256;
  out["size_bytes"] = d.size_bytes;
  out["mime"] = d.mime;
  if (d.script_id) out["script_id"] = *d.script_id;
  if (d.runner) out["runner"] = *d.runner;
  OrderedJson actions = OrderedJson::object();
  if (d.actions.read_resource) actions["read_resource"] = resource_action_json(*d.actions.read_resource);
  if (d.actions.materialize_resource)
    actions["materialize_resource"] = resource_action_json(*d.actions.materialize_resource);
  if (d.actions.run_script) actions["run_script"] = resource_action_json(*d.actions.run_script);
  out["actions"] = std::move(actions);
  if (d.use_policy) out["use_policy"] = skill_resource_use_policy_json(*d.use_policy);
  return out;
}

OrderedJson skill_resource_snapshot_json(const std::vector<SkillResourceDescriptor>& descriptors) {
  OrderedJson out = OrderedJson::array();
  for (const SkillResourceDescriptor& d : descriptors) out.push_back(skill_resource_descriptor_json(d));
  return out;
}

std::string skill_resource_mime(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTable{{
      {"md", "text/markdown"},      {"markdown", "text/markdown"},  {"txt", "text/plain"},
      {"py", "text/x-python"},      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},   {"ts", "text/typescript"},      {"tsx", "text/typescript"},
      {"json", "application/json"}, {"yaml", "application/yaml"},   {"yml", "application/yaml"},
      {"html", "text/html"},        {"htm", "text/html"},           {"css", "text/css"},
      {"csv", "text/csv"},          {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},           {"svg", "image/svg+xml"},
      {"webp", "image/webp"},       {"pdf", "application/pdf"},
  }};
  for (const auto& [key, mime] : kTable)
    if (key == ext) return std::string(mime);
  return "application/octet-stream";
}

std::vector<SkillResourceDescriptor> load_skill_resource_snapshot(std::string_view skill_name, const fs::path& skill_dir,
                                                                  std::string_view handle_root) {
  const std::vector<SkillScriptEntry> scripts = list_skill_scripts(skill_dir);
  const std::map<std::string, SkillResourceUsePolicy> requirements = parse_skill_md_requirements(skill_dir);
  SnapshotBuilder builder{skill_name, skill_dir, handle_root, requirements, {}};
  builder.add_file(std::string(kSkillMdFileName), "skill_md", nullptr);
  builder.add_file(std::string(kSkillManifestFileName), "manifest", nullptr);
  builder.add_folder("references", "reference", nullptr);
  builder.add_folder("assets", "asset", nullptr);
  builder.add_folder("scripts", "script", &scripts);
  const auto before = [](const SkillResourceDescriptor& a, const SkillResourceDescriptor& b) {
    const std::size_t ka = kind_rank(a.kind), kb = kind_rank(b.kind);
    if (ka != kb) return ka < kb;
    return a.relative_path < b.relative_path;
  };
  // The files are added kind by kind from sorted listings, so the order usually holds
  // already; the check spares moving thousands of descriptors through a merge sort.
  if (!std::is_sorted(builder.out.begin(), builder.out.end(), before))
    std::stable_sort(builder.out.begin(), builder.out.end(), before);
  return std::move(builder.out);
}

std::vector<std::string> list_skill_folder_files(const fs::path& skill_dir, std::string_view folder,
                                                 bool require_utf8) {
  std::vector<std::string> paths;
  const fs::path root = skill_dir / fs::path(std::string(folder));
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return paths;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The entry's type from the directory listing, so no stat per file; a link is never
    // listed, whatever it points to.
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || entry_ec || !it->is_regular_file(entry_ec) || entry_ec) continue;
    if (require_utf8 && !is_valid_utf8(it->path().native())) continue;
    std::optional<std::string> relative = skill_walk_entry_path(skill_dir, it->path());
    if (relative) paths.push_back(std::move(*relative));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace halvet
