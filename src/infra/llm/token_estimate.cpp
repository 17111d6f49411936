/*
 * Estimates token counts from text length alone, without a tokenizer. Text is weighed by counting
 * ASCII and other characters separately; messages add up their parts' text, with structured values
 * turned into text first, and lists add up their messages. Those sums saturate, so a huge input
 * can't wrap round to a small estimate.
 */
#include "infra/llm/token_estimate.h"

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

std::uint64_t estimate_text_tokens(std::string_view text) {
  // ASCII bytes are characters of their own; every other character starts with a byte
  // whose two top bits are set. Continuation bytes (10xxxxxx) count nothing.
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  // Eight bytes at a time. Each byte is classified by its own bits, so a character split across
  // two words still counts once, and byte order doesn't matter. memcpy allows any alignment.
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t high = word & kHighBits;
    ascii += 8 - static_cast<std::uint64_t>(std::popcount(high));
    // The shift brings each byte's second bit under its top bit, so the AND keeps bytes starting
    // with 11. For "é" (C3 A9), C3 counts and A9 doesn't. A bit carried into the neighbouring byte
    // lands in its lowest position, outside the mask.
    if (high != 0) other += static_cast<std::uint64_t>(std::popcount(high & (word << 1)));
    p += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      ++ascii;
    } else if (byte >= 0xC0) {
      ++other;
    }
  }
  // Four ASCII characters or two others per token, each group rounded up separately: 5 ASCII and 3
  // others give 2 + 2 = 4.
  return (ascii + 3) / 4 + (other + 1) / 2;
}

std::uint64_t estimate_message_tokens(const LlmMessage& message) {
  // Each message starts at 8, even with no parts. A part of a kind not handled below adds 0.
  std::uint64_t total = 8;
  for (const auto& part : message.parts) {
    std::uint64_t n = 0;
    if (const auto* t = part.get<LlmTextPart>()) {
      n = estimate_text_tokens(t->text);
    } else if (const auto* r = part.get<LlmReasoningPart>()) {
      n = estimate_text_tokens(r->text);
    } else if (const auto* u = part.get<LlmToolUsePart>()) {
      n = saturating_add(saturating_add(estimate_text_tokens(u->id), estimate_text_tokens(u->name)),
                         estimate_text_tokens(to_json_text(u->input)));
    } else if (const auto* res = part.get<LlmToolResultPart>()) {
      n = saturating_add(estimate_text_tokens(res->tool_use_id),
                         estimate_text_tokens(json_value_text(res->content)));
    } else if (const auto* c = part.get<LlmContextPart>()) {
      n = estimate_text_tokens(json_value_text(c->payload));
    }
    total = saturating_add(total, n);
  }
  return total;
}

std::uint64_t estimate_messages_tokens(const std::vector<LlmMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& message : messages) total = saturating_add(total, estimate_message_tokens(message));
  return total;
}

std::optional<std::size_t> char_count_opt(const std::optional<std::string>& text) {
  // Keeps absent text apart from empty text, which counts 0.
  if (!text) return std::nullopt;
  return scalar_count(*text);
}

}  // namespace halvet
