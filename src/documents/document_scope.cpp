#include "documents/document_scope.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "infra/failure.h"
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

}  // namespace halvet
