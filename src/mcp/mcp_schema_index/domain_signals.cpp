/*
 * Derives the query half of a tool ranking from a chat message and scores how well a tool's text
 * matches the query's subject. Two separate vocabularies do this work. The token and substring
 * lists decide which domain words domain_signals appends to the message, while the term lists
 * decide the score in domain_signal_bonus. Both paths rest on the same recall tokeniser, and
 * neither keeps state between calls, so editing one vocabulary leaves the other path's result
 * unchanged.
 */
#include "mcp/mcp_schema_index/domain_signals.h"

#include <algorithm>
#include <span>
#include <vector>

#include "infra/text.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"

namespace halvet {
namespace {

using Words = std::span<const std::string_view>;

// The limits count characters, not bytes. The message is cut on its own before the whole line is,
// so a very long message still leaves roughly 400 characters for the signals and domain words.
constexpr std::size_t kSignalTokens = 12;
constexpr std::size_t kMessageChars = 800;
constexpr std::size_t kRankingTextChars = 1200;

// Term sets of the bonus (token membership on both sides).
constexpr std::string_view kPharmaTerms[] = {"pharma",  "pharmaceutical", "biopharma", "drug", "clinical", "trial",  "pipeline",
                                "disease", "therapeutic",    "target",    "receptor", "agonist", "药物", "医药",
                                "临床",    "管线",           "疾病",      "适应症", "靶点",     "受体", "激动剂"};
constexpr std::string_view kBiologyTerms[] = {"biology", "biological", "modality", "protein", "antibody", "sequence",
                                 "peptide", "target",     "receptor", "生物",    "蛋白",     "抗体",
                                 "序列",    "多肽",       "靶点",     "受体"};
constexpr std::string_view kChemistryTerms[] = {"chemical", "chemistry", "molecular", "molecule", "compound", "structure", "smiles",
                                   "admet",    "scaffold",  "分子",      "小分子",   "化合物",   "结构"};

// Domain detection on the message: token words first, then substrings of the lower-cased
// message.
constexpr std::string_view kPharmaTokenWords[] = {"药物", "医药", "临床", "管线", "疾病", "适应症", "受体",
                                     "激动剂", "靶点", "glp", "drug", "pharma", "pharmaceutical", "clinical",
                                     "trial", "pipeline", "disease", "therapeutic", "target", "receptor", "agonist"};
// This list is shorter than the token list: "trial", "disease" and "therapeutic" are missing, so
// they count only as whole tokens and not inside a longer word.
constexpr std::string_view kPharmaSubstrings[] = {"药物", "医药", "临床", "管线", "疾病", "适应症", "受体", "激动剂", "靶点",
                                     "glp", "drug", "pharma", "clinical", "pipeline", "target", "receptor", "agonist"};
constexpr std::string_view kChemistryTokenWords[] = {"小分子", "分子", "化合物", "结构", "smiles", "admet", "compound",
                                        "chemical", "chemistry", "molecular", "molecule", "structure", "scaffold"};
constexpr std::string_view kChemistrySubstrings[] = {"小分子", "分子", "化合物", "结构", "small molecule", "compound",
                                        "chemical", "molecular", "molecule", "structure", "smiles", "admet"};
constexpr std::string_view kBiologyTokenWords[] = {"生物", "蛋白", "抗体", "序列", "多肽", "肽", "靶点", "受体", "glp",
                                      "biology", "biological", "modality", "protein", "antibody", "sequence",
                                      "peptide", "target", "receptor"};
constexpr std::string_view kBiologySubstrings[] = {"生物", "蛋白", "抗体", "序列", "多肽", "靶点", "受体", "glp",
                                      "biology", "modality", "protein", "antibody", "sequence", "peptide",
                                      "target", "receptor"};

// Words of the "domain:" line.
constexpr std::string_view kAnyDomainWords[] = {"life", "science", "biomedical", "biopharma", "pharmaceutical", "therapeutic"};
constexpr std::string_view kPharmaDomainWords[] = {"drug", "target", "disease", "clinical", "trial", "pipeline", "pharmacology"};
constexpr std::string_view kChemistryDomainWords[] = {"small", "molecule", "compound", "chemical", "molecular",
                                         "structure", "smiles", "admet", "scaffold"};
constexpr std::string_view kBiologyDomainWords[] = {"biology", "modality", "protein", "receptor", "peptide",
                                       "antibody", "sequence", "mechanism"};

// Membership is exact, so a listed word can only hit if it is spelled the way the tokeniser emits
// it.
bool holds_any_token(const TokenSet& tokens, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return tokens.contains(word); });
}

// There are no word boundaries here: "targets" hits "target", and "infrastructure" hits
// "structure". The lists are lower-case, so the caller must pass lower-cased text.
bool holds_any_substring(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool domain_hit(const TokenSet& tokens, std::string_view lower, Words token_words, Words substrings) {
  return holds_any_token(tokens, token_words) || holds_any_substring(lower, substrings);
}

// Keeps the first position of a word that occurs in several lists. The scan is linear, which is
// fine for lists of under ten words.
void add_domain_words(std::vector<std::string_view>& out, Words words) {
  for (std::string_view word : words)
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
}

std::string join_with_blank(const auto& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += " ";
    out += word;
  }
  return out;
}

}  // namespace

bool has_pharma_terms(const TokenSet& tokens) { return holds_any_token(tokens, kPharmaTerms); }
bool has_biology_terms(const TokenSet& tokens) { return holds_any_token(tokens, kBiologyTerms); }
bool has_chemistry_terms(const TokenSet& tokens) { return holds_any_token(tokens, kChemistryTerms); }

// The result is built in order of importance, message, signals, then domain words, because the
// final cut removes text from the end.
std::string domain_signals(std::string_view message) {
  const TokenSet tokens = tokenize_for_recall(message);
  // Points into the token set instead of copying, so the set must outlive both the ranking and the
  // views taken from it for the signals.
  struct Ranked {
    const std::string* token;
    bool han;
    std::size_t chars;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(tokens.size());
  for (const std::string& token : tokens) ranked.push_back({&token, contains_han_char(token), scalar_count(token)});
  // Tokens with Han characters come first, then longer ones, then byte order. The last step makes
  // the chosen twelve independent of the set's iteration order: "protein" precedes "target" by
  // length, and "drug" precedes "gene" by bytes.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.han != b.han) return a.han;
    if (a.chars != b.chars) return a.chars > b.chars;
    return *a.token < *b.token;
  });
  std::vector<std::string_view> signals;
  for (std::size_t i = 0; i < ranked.size() && i < kSignalTokens; ++i) signals.push_back(*ranked[i].token);

  const std::string lower = unicode_lower(message);
  // Domains are not exclusive. "GLP-1" lower-cases to "glp-1", which contains "glp" and so sets
  // pharma and biology but not chemistry; the domain line then gets 6 shared, 7 pharma and 8
  // biology words.
  const bool pharma = domain_hit(tokens, lower, kPharmaTokenWords, kPharmaSubstrings);
  const bool chemistry = domain_hit(tokens, lower, kChemistryTokenWords, kChemistrySubstrings);
  const bool biology = domain_hit(tokens, lower, kBiologyTokenWords, kBiologySubstrings);
  std::vector<std::string_view> domain_words;
  if (pharma || chemistry || biology) add_domain_words(domain_words, kAnyDomainWords);
  if (pharma) add_domain_words(domain_words, kPharmaDomainWords);
  if (chemistry) add_domain_words(domain_words, kChemistryDomainWords);
  if (biology) add_domain_words(domain_words, kBiologyDomainWords);

  std::vector<std::string> lines;
  if (std::string first = truncate_single_line(message, kMessageChars); !trim(first).empty())
    lines.push_back(std::move(first));
  if (!signals.empty()) lines.push_back("signals: " + join_with_blank(signals));
  if (!domain_words.empty()) lines.push_back("domain: " + join_with_blank(domain_words));
  // The line feeds that join the parts become blanks here, which is what makes the result one
  // line.
  return truncate_single_line(join_texts(lines, "\n"), kRankingTextChars);
}

float domain_signal_bonus(const TokenSet& query_tokens, std::string_view server, std::string_view embedding_text) {
  // The tool's text is tokenised only when the query names a domain at all.
  const bool pharma = has_pharma_terms(query_tokens);
  const bool chemistry = has_chemistry_terms(query_tokens);
  const bool biology = has_biology_terms(query_tokens);
  if (!pharma && !chemistry && !biology) return 0.0f;
  // The server name is part of the compared text, so a tool can earn the bonus through its
  // server's name alone.
  const TokenSet tool_tokens = tokenize_for_recall(concat(server, " ", embedding_text));
  float bonus = 0.0f;
  if (pharma && has_pharma_terms(tool_tokens)) bonus += 0.14f;
  if (chemistry && has_chemistry_terms(tool_tokens)) bonus += 0.12f;
  if (biology && has_biology_terms(tool_tokens)) bonus += 0.10f;
  // All three domains would add up to 0.36 and pharma with chemistry to 0.26, so both are capped;
  // chemistry with biology stays at 0.22. The word "target" belongs to pharma and biology alike,
  // so sharing it alone already earns the full 0.24.
  return std::min(bonus, 0.24f);
}

}  // namespace halvet
