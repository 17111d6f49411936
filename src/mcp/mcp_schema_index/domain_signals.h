#pragma once
// The query side of the MCP schema ranking: the user's message turned into one ranking line
// (the message, its strongest tokens and life-science domain words), and the bonus a tool
// earns when it shares a domain (pharma, chemistry, biology) with the query.
#include <string>
#include <string_view>

#include "infra/llm/recall_tokens.h"

namespace halvet {

// "{message}\nsignals: {12 tokens}\ndomain: {words}" made one line and cut to 1200
// characters; empty for a blank message. Never fails.
std::string domain_signals(std::string_view message);

// 0.14 pharma + 0.12 chemistry + 0.10 biology for each domain both the query tokens and the
// tokens of "{server} {embedding_text}" hit, at most 0.24.
float domain_signal_bonus(const TokenSet& query_tokens, std::string_view server, std::string_view embedding_text);

bool has_pharma_terms(const TokenSet& tokens);
bool has_biology_terms(const TokenSet& tokens);
bool has_chemistry_terms(const TokenSet& tokens);

}  // namespace halvet
