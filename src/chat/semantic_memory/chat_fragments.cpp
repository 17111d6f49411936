/*
 * Turns a saved chat in Markdown into a summary and text fragments for memory recall.
 * parse_chat_markdown_fragments splits the text into role turns, pairs each user turn with the
 * replies after it, and reads title, skills and times from the lines above the first turn. Every
 * exchange can then yield one fragment, while the user texts together feed the summary. User and
 * reply text passes through sanitize_memory_text, which removes markers and limits length. The
 * line views point into the caller's content, which must stay alive during the parse.
 */
#include "chat/semantic_memory/chat_fragments.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/llm/recall_tokens.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {
namespace {

enum class TurnRole { user, assistant, system };

struct ChatTurn {
  TurnRole role;
  std::string text;
};

struct ChatExchange {
  std::string user;
  std::string assistant;
};

constexpr std::array<std::string_view, 7> kMemoryMarkers = {
    "<long_term_memory>", "</long_term_memory>", "@session/", "@folder:", "@upload:", "tool_result_v2", "path_handles"};

// Recognises a turn header such as "## [USER]": the first 4 characters and the closing bracket are
// cut off, so size 9 leaves the 4 letters. Case and inner spaces do not matter, so "## [ user ]"
// works too. Another word, as in "## [NOTE]", gives none and the line stays ordinary text.
std::optional<TurnRole> turn_header_role(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (scalar_count(trimmed) < 5 || !starts_with(trimmed, "## [") || trimmed.back() != ']') return std::nullopt;
  const std::string word = ascii_upper(trim(trimmed.substr(4, trimmed.size() - 5)));
  if (word == "USER") return TurnRole::user;
  if (word == "ASSISTANT") return TurnRole::assistant;
  if (word == "SYSTEM") return TurnRole::system;
  return std::nullopt;
}

std::string joined_trimmed(const std::vector<std::string_view>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return std::string(trim(out));
}

// Lines before the first known header belong to no turn and are skipped. A turn whose body is
// blank is dropped.
std::vector<ChatTurn> read_chat_turns(const std::vector<std::string_view>& lines) {
  std::vector<ChatTurn> turns;
  std::optional<TurnRole> role;
  std::vector<std::string_view> body;
  auto flush = [&] {
    if (!role) return;
    std::string text = joined_trimmed(body, "\n");
    if (!text.empty()) turns.push_back({*role, std::move(text)});
    body.clear();
  };
  for (std::string_view line : lines) {
    if (const auto header = turn_header_role(line)) {
      flush();
      role = header;
    } else if (role) {
      body.push_back(line);
    }
  }
  // The last turn has no header after it to trigger the flush.
  flush();
  return turns;
}

// Collects the assistant turns after a user turn into one reply, separated by blank lines. System
// turns are passed over without ending the exchange. Of two user turns in a row the first is
// dropped, as it has no reply, and assistant turns before the first user turn are ignored.
std::vector<ChatExchange> pair_exchanges(const std::vector<ChatTurn>& turns) {
  std::vector<ChatExchange> exchanges;
  std::optional<std::string> user;
  std::vector<std::string_view> replies;
  auto flush = [&] {
    if (user) {
      std::string reply = joined_trimmed(replies, "\n\n");
      if (!reply.empty()) exchanges.push_back({*user, std::move(reply)});
    }
    // Cleared even when no exchange was stored, so replies cannot leak into the next one.
    replies.clear();
  };
  for (const ChatTurn& turn : turns) {
    if (turn.role == TurnRole::user) {
      flush();
      user = turn.text;
    } else if (turn.role == TurnRole::assistant && user) {
      replies.push_back(turn.text);
    }
  }
  flush();
  return exchanges;
}

// The first header line that begins with the key and has a value after it.
std::optional<std::string> chat_header_value(const std::vector<std::string_view>& header, std::string_view key) {
  for (std::string_view line : header) {
    const std::string_view trimmed = trim(line);
    if (!starts_with(trimmed, key)) continue;
    const std::string_view value = trim(trimmed.substr(key.size()));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Tries the header value, then the file's modification time, then the current time, so there is a
// timestamp in any case. A value that cannot be parsed is treated like a missing one.
std::string memory_time_or_fallback(const std::optional<std::string>& value, const std::filesystem::path& chat_path) {
  if (value) {
    if (auto parsed = parse_memory_timestamp(*value)) return std::move(*parsed);
  }
  if (auto modified = file_modified_time(chat_path)) return rfc3339_utc_offset(*modified);
  return rfc3339_utc_offset(now());
}

std::optional<int> small_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "7a" fails, while a single digit such as "7" passes.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first space into date and clock. For "09:30:15" the colons are at 2 and 5, giving
// 9, 30 and 15. All three parts are required, and "15.5" as seconds is too long for the limit of 2
// characters.
std::optional<SystemTime> parse_local_seconds(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto date = parse_civil_date(text.substr(0, space));
  if (!date) return std::nullopt;
  const std::string_view clock = text.substr(space + 1);
  const std::size_t first = clock.find(':');
  const std::size_t second = first == std::string_view::npos ? first : clock.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto hours = small_number(clock.substr(0, first), 2);
  const auto minutes = small_number(clock.substr(first + 1, second - first - 1), 2);
  const auto seconds = small_number(clock.substr(second + 1), 2);
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  const auto instants = resolve_local_wall_time(
      *date, std::chrono::hours(*hours) + std::chrono::minutes(*minutes) + std::chrono::seconds(*seconds));
  if (instants.size() != 1) return std::nullopt;  // skipped or repeated by a clock change
  return SystemTime(instants.front());
}

void add_line(std::vector<std::string>& lines, std::string_view label, const std::string& value) {
  if (!value.empty()) lines.push_back(concat(label, value));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Builds up to five labelled lines, leaving out empty ones. It reads title and skill_context from
// `chat`, so both must be set before the call.
std::string summary_of(const ParsedSessionChat& chat, const std::vector<ChatExchange>& exchanges) {
  std::vector<std::string> goals;
  for (const ChatExchange& exchange : exchanges) {
    std::string goal = sanitize_memory_text(exchange.user, 180);
    if (!goal.empty()) goals.push_back(std::move(goal));
  }
  const std::string first_goal = goals.empty() ? std::string() : goals.front();
  std::vector<std::string> recent;
  // Walks back from the newest goal and keeps up to two different ones: for A, B, B it takes B,
  // skips the repeat and takes A. Goals are compared after the cut to 160, so two that differ only
  // later count as the same.
  for (auto it = goals.rbegin(); it != goals.rend() && recent.size() < 2; ++it) {
    std::string goal = sanitize_memory_text(*it, 160);
    if (std::find(recent.begin(), recent.end(), goal) == recent.end()) recent.push_back(std::move(goal));
  }
  // Puts them back in chat order, so A, B, C yields "B | C".
  std::reverse(recent.begin(), recent.end());

  std::vector<std::string> sources;
  for (std::string_view part : {std::string_view(chat.title), std::string_view(chat.skill_context),
                                std::string_view(first_goal)}) {
    if (!trim(part).empty()) sources.emplace_back(trim(part));
  }
  for (const std::string& goal : recent)
    if (!trim(goal).empty()) sources.emplace_back(trim(goal));
  const TokenSet tokens = tokenize_for_recall(joined(sources, " "));
  std::vector<std::string> signals(tokens.begin(), tokens.end());
  // Sorting comes before the cut so that the 14 best-ranked tokens survive, whatever order the set
  // delivers them in.
  std::sort(signals.begin(), signals.end(), memory_token_before);
  if (signals.size() > 14) signals.resize(14);

  std::vector<std::string> lines;
  add_line(lines, "title: ", sanitize_memory_text(chat.title, 120));
  add_line(lines, "skill: ", sanitize_memory_text(chat.skill_context, 80));
  add_line(lines, "first_goal: ", first_goal);
  add_line(lines, "recent_goals: ", joined(recent, " | "));
  add_line(lines, "signals: ", joined(signals, " "));
  // Signals are the last line, so the overall limit shortens them before the title or the goals.
  return truncate_chars(joined(lines, "\n"), 900);
}

// Gives none when either side is empty after cleaning or the cleaned reply has fewer than 40
// characters; a plain "Done." makes no fragment.
std::optional<ChatFragment> fragment_from_exchange(const ParsedSessionChat& chat, const ChatExchange& exchange,
                                                   std::uint64_t index) {
  ChatFragment fragment;
  fragment.user_text = sanitize_memory_text(exchange.user, 260);
  fragment.assistant_text = sanitize_memory_text(exchange.assistant, 900);
  if (fragment.user_text.empty() || fragment.assistant_text.empty() || scalar_count(fragment.assistant_text) < 40)
    return std::nullopt;
  std::vector<std::string> parts;
  add_line(parts, "Session: ", sanitize_memory_text(chat.title, 120));
  add_line(parts, "Skill: ", sanitize_memory_text(chat.skill_context, 80));
  add_line(parts, "Updated: ", std::string(trim(chat.updated_at)));
  add_line(parts, "User:\n", fragment.user_text);
  add_line(parts, "Assistant:\n", fragment.assistant_text);
  fragment.fragment_text = truncate_chars(joined(parts, "\n\n"), 1400);
  if (trim(fragment.fragment_text).empty()) return std::nullopt;
  // The id covers session, index and text, so equal text at two positions gets two ids. The text
  // contains the title, skills and update time, so a change to one of these also changes the id.
  fragment.fragment_id = memory_content_hash(concat(chat.session_id, ":", index, ":", fragment.fragment_text));
  fragment.created_at = chat.created_at;
  fragment.updated_at = chat.updated_at;
  fragment.fragment_index = index;
  return fragment;
}

}  // namespace

// Tokens with Han characters come first, then longer ones, then plain string order: "parser"
// precedes "json", and "json" precedes "yaml". The last step leaves only equal strings tied, which
// makes the sorted order repeatable.
bool memory_token_before(const std::string& a, const std::string& b) {
  const bool han_a = contains_han_char(a);
  const bool han_b = contains_han_char(b);
  if (han_a != han_b) return han_a;
  const std::size_t len_a = scalar_count(a);
  const std::size_t len_b = scalar_count(b);
  if (len_a != len_b) return len_a > len_b;
  return a < b;
}

// Flattens text to one line: fences and markers become spaces, so the words around them do not
// fuse, then each line is trimmed and non-blank ones are joined by one space. "a\n\n  b " becomes
// "a b". Runs of spaces inside a line stay as they are.
std::string sanitize_memory_text(std::string_view text, std::size_t limit) {
  std::string clean = replace_all_text(std::string(text), "```", " ");
  std::replace(clean.begin(), clean.end(), '\r', ' ');
  std::replace(clean.begin(), clean.end(), '\t', ' ');
  for (std::string_view marker : kMemoryMarkers) clean = replace_all_text(std::move(clean), marker, " ");
  std::string out;
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    const std::string_view piece = trim(std::string_view(clean).substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    // Steps past the newline; when no newline was left, `start` becomes size + 1 and the loop
    // ends.
    start = end + 1;
  }
  return truncate_chars(trim(out), limit);
}

std::string format_local_minute(std::string_view text) {
  if (auto parsed = parse_rfc3339(text)) return format_local(*parsed, "%Y-%m-%d %H:%M");
  // Text that is not RFC 3339 is kept up to 19 characters, just enough for "2024-05-01 09:30:15".
  return truncate_chars(trim(text), 19);
}

std::string memory_content_hash(std::string_view bytes) { return sha256_hex(bytes); }

std::optional<std::string> parse_memory_timestamp(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // RFC 3339 is tried first because it carries its own offset; the plain form is taken as local
  // time. Both results are written with a UTC offset, so stored times share one form.
  if (auto parsed = parse_rfc3339(trimmed)) return rfc3339_utc_offset(*parsed);
  if (auto local = parse_local_seconds(trimmed)) return rfc3339_utc_offset(*local);
  return std::nullopt;
}

// Matches a path with either slash, an optional drive, and a "session-" entry directly under
// "sessions", plus whatever lies below it, as in "C:\data\sessions\session-12\chat.md". White
// space or a closing parenthesis ends the match, so a Markdown link keeps its bracket. The static
// is compiled once, on first use.
const Regex& session_path_regex() {
  static const Regex regex = Regex::must_compile(
      R"((?i)(?:[A-Za-z]:)?(?:[/\\][^\s)]+)*[/\\]sessions[/\\]session-[^/\\\s)]+(?:[/\\][^\s)]+)*)");
  return regex;
}

// The alt text may be empty but the target may not: "![](a.png)" matches, "![a]()" does not.
const Regex& memory_markdown_image_regex() {
  static const Regex regex = Regex::must_compile(R"(!\[[^\]]*\]\([^)]+\))");
  return regex;
}

std::optional<ParsedSessionChat> parse_chat_markdown_fragments(std::string_view session_id,
                                                               const std::filesystem::path& chat_path,
                                                               std::string_view content,
                                                               std::optional<std::string_view> title,
                                                               std::optional<std::string_view> skills) {
  const std::vector<std::string_view> lines = text_lines(content);
  std::vector<std::string_view> header;
  for (std::string_view line : lines) {
    // Stops at any "## [" line, even one whose role is unknown, so text further down is not
    // mistaken for header fields.
    if (starts_with(trim(line), "## [")) break;
    header.push_back(line);
  }
  const std::vector<ChatExchange> exchanges = pair_exchanges(read_chat_turns(lines));
  if (exchanges.empty()) return std::nullopt;

  ParsedSessionChat chat;
  chat.session_id = std::string(session_id);
  chat.chat_path = path_to_string_lossy(chat_path);
  // The caller's title wins, then the first "# " heading above the turns, then the session id.
  if (title && !trim(*title).empty()) {
    chat.title = std::string(trim(*title));
  } else {
    for (std::string_view line : header) {
      const std::string_view trimmed = trim(line);
      if (scalar_count(trimmed) >= 2 && starts_with(trimmed, "# ") && !trim(trimmed.substr(2)).empty()) {
        chat.title = std::string(trim(trimmed.substr(2)));
        break;
      }
    }
    if (chat.title.empty()) chat.title = std::string(session_id);
  }
  // Here the chat's own header wins over the caller's `skills`, the reverse of the title.
  if (auto loaded = chat_header_value(header, "Loaded Skills:")) {
    chat.skill_context = std::move(*loaded);
  } else if (auto active = chat_header_value(header, "Active Skill:")) {
    chat.skill_context = std::move(*active);
  } else if (skills) {
    chat.skill_context = std::string(trim(*skills));
  }
  chat.created_at = memory_time_or_fallback(chat_header_value(header, "Created:"), chat_path);
  chat.updated_at = memory_time_or_fallback(chat_header_value(header, "Last Updated:"), chat_path);
  chat.content_hash = memory_content_hash(content);
  chat.turn_count = exchanges.size();
  // The summary and the fragments read the title, skills and times from `chat`, so those fields
  // have to be filled before this point.
  chat.summary_text = summary_of(chat, exchanges);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    // The index counts exchanges, not stored fragments: if the second of three is too short, the
    // fragments carry 0 and 2 while turn_count is 3.
    if (auto fragment = fragment_from_exchange(chat, exchanges[i], i)) chat.fragments.push_back(std::move(*fragment));
  }
  if (trim(chat.summary_text).empty() && chat.fragments.empty()) return std::nullopt;
  return chat;
}

}  // namespace halvet
