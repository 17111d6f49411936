#include "documents/document_scope.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <cerrno>

#include "documents/document_links.h"
#include "documents/document_text.h"
#include "infra/failure.h"
#include "infra/files.h"
#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {

namespace {

struct ScopePatternSource {
  std::string_view label;
  std::string_view source;
};

// In the order of ScopePattern.
constexpr std::array<ScopePatternSource, kScopePatternCount> kScopePatternSources{{
    {"follow up reference regex",
     R"((?i)(图\s*\d+|附图|上图|这篇|该专利|前面(那|这)|上一条|刚才(那|这)|figure\s*\d+|fig\.?\s*\d+|this\s+(patent|paper|figure|image)|that\s+(patent|paper|figure|image)|previous\s+(patent|paper|figure|image)|patent\s+above|paper\s+above|image\s+above))"},
    {"follow up continuation regex",
     R"((?i)(继续|接着|然后|再看|进一步|补充|展开|细说|顺着|继续分析|继续看|再比较|再分析|那篇|这篇|该篇|第二篇|第一篇|claim\s*\d+|权利要求\s*\d+))"},
    {"follow up scope refinement regex",
     R"((?i)(not\s+only|also\s+need|also\s+check|expand\s+to|include\s+(cn|us|ep|wo|jp|kr|pct)|check\s+(cn|us|ep|wo|jp|kr|pct)|不限于|不仅|也要|也需要|也查|还要|补充查|扩展到|扩大到))"},
    {"jurisdiction hint regex", R"((?i)\b(cn|us|ep|wo|jp|kr|pct|wipo|epo|uspto)\b)"},
    {"search expand regex",
     R"((?i)(扩展(检索|搜索)?|扩大(检索|搜索)?|更多相关|更多(文献|专利)|全景|landscape|broaden|more\s+results|related\s+(paper|patent)|prior\s+art\s+search))"},
    {"explicit web search regex",
     R"((?i)(web\s*search|internet\s*search|google|bing|网页搜索|互联网搜索|网上搜索|外网搜索|用\s*web|用\s*google))"},
    {"public web hint regex",
     R"((?i)(company|product|market|datasheet|data\s*sheet|manual|spec(?:ification)?|whitepaper|official\s+(website|site)|public\s+(web|page)|competitor|press\s*release|官网|官方网站|公开资料|网页|网站|产品|市场|数据手册|说明书|规格|参数|白皮书|竞品|新闻稿|发布会))"},
    {"patent paper retrieval regex",
     R"((?i)(专利|论文|文献|patent|paper|paperid|publication|申请人|发明人|assignee|inventor|prior\s*art|novelty(?:\s*check)?|claims?|权利要求|新颖性|创造性|无效))"},
    {"patent stats regex", R"((?i)(专利|patent|ipc|cpc|布局|统计|趋势|portfolio|landscape|prior\s*art|assignee|授权|公开|申请))"},
    {"compare regex", R"((?i)(对比|比较|差异|compare|comparison|versus|vs\.))"},
    {"patent number regex",
     R"((?i)(?:^|[^A-Z0-9])((?:US\d{7,11}[A-Z]\d?)|(?:US\d{4}\d{6,}[A-Z]\d?)|(?:CN\d{8,12}[A-Z]\d?)|(?:EP\d{6,10}[A-Z]\d?)|(?:WO\d{4}\d{6,}[A-Z]\d?))(?:$|[^A-Z0-9]))"},
    {"paper id regex", R"((?i)\bpaperid\s*[:=]?\s*([0-9a-f]{8,}(?:-[0-9a-f]{4,}){1,})\b)"},
    {"url regex", R"(https?://[^\s<>"')\]]+)"},
}};

struct CompiledScopePattern {
  std::once_flag once;
  std::optional<Regex> regex;
};

std::array<CompiledScopePattern, kScopePatternCount>& compiled_scope_patterns() {
  static std::array<CompiledScopePattern, kScopePatternCount> patterns;
  return patterns;
}

}  // namespace

std::string_view scope_pattern_label(ScopePattern pattern) {
  return kScopePatternSources[static_cast<std::size_t>(pattern)].label;
}

std::string_view scope_pattern_source(ScopePattern pattern) {
  return kScopePatternSources[static_cast<std::size_t>(pattern)].source;
}

const Regex& scope_regex(ScopePattern pattern) {
  CompiledScopePattern& slot = compiled_scope_patterns()[static_cast<std::size_t>(pattern)];
  std::call_once(slot.once, [&] {
    const ScopePatternSource& source = kScopePatternSources[static_cast<std::size_t>(pattern)];
    Result<Regex> compiled = Regex::compile(source.source);
    if (!compiled) fatal(concat(source.label, ": ", compiled.error()));
    slot.regex.emplace(std::move(*compiled));
  });
  return *slot.regex;
}

bool scope_pattern_matches(ScopePattern pattern, std::string_view text) {
  const Result<bool> hit = scope_regex(pattern).is_match(text);
  return hit && *hit;
}

bool matches_document_scope_pattern(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return false;
  return scope_pattern_matches(ScopePattern::follow_up_scope_refinement, trimmed) &&
         scope_pattern_matches(ScopePattern::jurisdiction_hint, trimmed);
}

namespace {

bool is_skipped_attachment_extension(std::string_view extension) {
  for (std::string_view skipped : {"png", "jpg", "gif", "bmp", "zip", "jpeg", "webp", "skill"}) {
    if (extension == skipped) return true;
  }
  return false;
}

// Why an attachment gives no keys, or nothing when its text was searched.
std::optional<std::string> add_attachment_keys(const ChatAttachmentInput& attachment, DocumentKeys& keys) {
  const std::filesystem::path expanded = expand_home_path(attachment.path);
  const std::string shown = sanitize_utf8(expanded.string());
  struct stat info {};
  if (::stat(expanded.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "attachment_not_found: " + shown;
  if (::stat(expanded.c_str(), &info) != 0) return os_error_text(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kScopeAttachmentMaxBytes) {
    return concat("attachment_too_large: ", size, " bytes (limit=", kScopeAttachmentMaxBytes, ") path=", shown);
  }
  auto text = read_attachment_text(expanded, attachment_extension(expanded, attachment.mime_type), attachment.mime_type);
  if (!text) return document_error_line(text.error());
  extract_document_keys(first_chars(trim(*text), kScopeAttachmentTextChars), keys);
  return std::nullopt;
}

bool has_keys(const DocumentScope& scope) {
  return !scope.patent_numbers.empty() || !scope.paper_ids.empty() || !scope.urls.empty();
}

bool is_document_attachment_for_scope(const ChatAttachmentInput& attachment) {
  if (trim(attachment.path).empty()) return false;
  const auto extension = attachment_extension(attachment.path, attachment.mime_type);
  return !extension || !is_skipped_attachment_extension(*extension);
}

void merge_key_list(std::vector<std::string>& into, const std::vector<std::string>& from) {
  SeenKeys seen;
  seed_seen_keys(into, seen);
  for (const std::string& value : from) push_unique_key(into, seen, value);
}

}  // namespace

bool is_follow_up_message(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return false;
  if (scope_pattern_matches(ScopePattern::follow_up_reference, trimmed)) return true;
  return scalar_count(trimmed) <= kScopeShortFollowUpChars &&
         scope_pattern_matches(ScopePattern::follow_up_continuation, trimmed);
}

DocumentScope resolve_message_scope(std::string_view text, std::span<const ChatAttachmentInput> attachments) {
  DocumentKeys keys;
  extract_document_keys(text, keys);
  DocumentScope scope;
  for (const ChatAttachmentInput& attachment : attachments) {
    if (is_skipped_attachment_extension(lowercase_extension(attachment.path))) continue;
    if (auto warning = add_attachment_keys(attachment, keys)) {
      scope.key_resolver_warnings.push_back(concat("attachment_parse_warning ", attachment.path, ": ", *warning));
    }
  }
  scope.patent_numbers = std::move(keys.patent_numbers);
  scope.paper_ids = std::move(keys.paper_ids);
  scope.urls = std::move(keys.urls);
  scope.explicit_expand = scope_pattern_matches(ScopePattern::search_expand, text);
  scope.explicit_web_search = scope_pattern_matches(ScopePattern::explicit_web_search, text);
  scope.follow_up_reference_intent = is_follow_up_message(text);
  scope.task_kind = scope_pattern_matches(ScopePattern::compare, text) ? "compare" : "single";
  bool document_link = false;
  bool other_link = false;
  for (const std::string& url : scope.urls) {
    (is_patent_or_paper_link(url) ? document_link : other_link) = true;
  }
  const bool names_documents = !scope.patent_numbers.empty() || !scope.paper_ids.empty() || document_link;
  scope.patent_paper_intent = scope_pattern_matches(ScopePattern::patent_paper_retrieval, text) || names_documents;
  scope.patent_stats_intent = scope_pattern_matches(ScopePattern::patent_stats, text) || names_documents;
  scope.public_web_intent = scope_pattern_matches(ScopePattern::public_web_hint, text) || other_link;
  return scope;
}

DocumentScope decide_document_scope(std::span<const ChatMessageInput> messages) {
  std::size_t last = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user") {
      last = i;
      break;
    }
  }
  if (last == messages.size()) return resolve_message_scope("", {});
  const ChatMessageInput& message = messages[last];
  DocumentScope scope = resolve_message_scope(message.content, message.attachments);
  if (has_keys(scope)) return scope;
  for (const ChatAttachmentInput& attachment : message.attachments) {
    if (is_document_attachment_for_scope(attachment)) return scope;
  }
  if (scope.explicit_expand || scope.explicit_web_search || scope.public_web_intent) return scope;
  if (!is_follow_up_message(message.content) && !matches_document_scope_pattern(message.content)) return scope;
  std::size_t examined = 0;
  for (std::size_t i = last; i-- > 0 && examined < kScopeFollowUpLookBack;) {
    if (messages[i].role != "user") continue;
    ++examined;
    const DocumentScope earlier = resolve_message_scope(messages[i].content, messages[i].attachments);
    if (!has_keys(earlier) && !earlier.explicit_expand && !earlier.patent_paper_intent && !earlier.public_web_intent &&
        !earlier.explicit_web_search) {
      continue;
    }
    merge_key_list(scope.patent_numbers, earlier.patent_numbers);
    merge_key_list(scope.paper_ids, earlier.paper_ids);
    merge_key_list(scope.urls, earlier.urls);
    scope.patent_stats_intent = scope.patent_stats_intent || earlier.patent_stats_intent;
    scope.patent_paper_intent = scope.patent_paper_intent || earlier.patent_paper_intent;
    scope.public_web_intent = scope.public_web_intent || earlier.public_web_intent;
    scope.explicit_web_search = scope.explicit_web_search || earlier.explicit_web_search;
    break;
  }
  return scope;
}

}  // namespace halvet
