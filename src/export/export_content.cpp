/*
 * Turns a transcript into the Markdown of the export document. parse_export_transcript cuts the
 * text into messages. export_reply_of then strips each assistant reply of preamble, sources and
 * verification sections and keeps it if it has a heading or scores high enough.
 * build_export_markdown stacks the kept replies, or hands the same messages to
 * conversation_document when none was kept. Both roads feed one ExportSourceList reply by reply,
 * and merging a reply's sources must come before rewriting its markers, because the merge gives
 * the labels the rewrite uses.
 */
#include "export/export_content.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "export/export_text.h"
#include "infra/answer_prose.h"
#include "infra/text.h"

namespace halvet {

namespace {

// The blank lines matter: "---" directly under a line of text would make that text a heading in
// Markdown. parse_blocks_at skips a lone "---" line, so the rule adds no block of its own there.
constexpr std::string_view kReplySeparator = "\n\n---\n\n";
constexpr std::uint64_t kMaxScoredChars = 16000;
// Applies only to replies without a heading. 900 characters with three list items over five lines
// score 900 + 420 = 1320 and pass; 1300 characters on one line score 1300 - 700 = 600 and do not.
constexpr std::uint64_t kReportScoreThreshold = 1200;

bool is_ascii_digit_byte(char c) { return c >= '0' && c <= '9'; }

// Takes any number of "#", so the caller checks for at least two. The role is matched without
// regard to ASCII case or inner padding: "## [ User ]" gives "user", while "## [Note]" gives none
// and stays ordinary text.
std::optional<std::string> transcript_role_tag(std::string_view trimmed) {
  std::size_t run = 0;
  while (run < trimmed.size() && trimmed[run] == '#') ++run;
  const std::string_view rest = trim(trimmed.substr(run));
  // The size test comes first because front and back must not be called on an empty view.
  if (rest.size() <= 1 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  std::string role = ascii_lower(trim(rest.substr(1, rest.size() - 2)));
  if (role == "user" || role == "assistant" || role == "system") return role;
  return std::nullopt;
}

// A heading line for the body split: one to six "#" and then something other than white
// space. Gives its level and plain text.
struct SplitHeading {
  std::size_t level = 0;
  std::string text;
};
// No space is needed after the "#" run, so "#Title" is a heading of level 1, while seven "#" or a
// bare "##" are not headings.
std::optional<SplitHeading> split_heading(std::string_view trimmed) {
  std::size_t run = 0;
  while (run < trimmed.size() && trimmed[run] == '#') ++run;
  if (run == 0 || run > 6) return std::nullopt;
  const std::string_view rest = trim_start(trimmed.substr(run));
  if (rest.empty()) return std::nullopt;
  return SplitHeading{run, markdown_to_plain_text(rest)};
}

// The whole heading must match, so "Verification results" stays in the body. Only the English
// forms ignore case.
bool is_verification_heading(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const std::string lower = ascii_lower(trimmed);
  return lower == "verification notes" || lower == "verification" || trimmed == "核验" || trimmed == "核验说明" ||
         trimmed == "信息可信度说明";
}

// Puts line feeds between lines only, with none at the end; a start at or past the end gives an
// empty string.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// The reply without its preamble: from its first "# " heading line outside fenced code on.
std::string without_preamble(std::string_view text) {
  const std::vector<std::string_view> lines = export_lines(text);
  FencedLines fenced;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is fed to the fence tracker before the heading test, so a "# " comment inside a
    // code block is not taken for the start of the report.
    if (fenced.feed(lines[i])) continue;
    const std::string_view trimmed = trim(lines[i]);
    if (trimmed.size() > 2 && starts_with(trimmed, "# ")) return join_lines(lines, i);
  }
  return std::string(text);
}

struct SplitReply {
  std::string body;
  // One trimmed entry per source item, its list marker still in place.
  std::vector<std::string> source_lines;
};

// The body with its sources and verification sections taken out; the sources section's
// list lines collected, indented continuation lines joined to their item.
SplitReply split_reply(std::string_view text) {
  enum class Mode { body, sources, verification };
  Mode mode = Mode::body;
  // Level of the heading that opened the current section; it is read only outside body mode.
  std::size_t section_level = 0;
  std::vector<std::string_view> body;
  SplitReply split;
  FencedLines fenced;
  for (std::string_view line : export_lines(text)) {
    const std::string_view trimmed = trim(line);
    const bool code = fenced.feed(line);
    if (const std::optional<SplitHeading> heading = code ? std::nullopt : split_heading(trimmed)) {
      // A heading of the same or a higher rank closes the section. After "## Sources", a "### Web"
      // heading stays inside it and "## Next" returns to the body. This runs before the two name
      // tests, so a sources section can follow a verification section directly.
      if (mode != Mode::body && section_level >= heading->level) mode = Mode::body;
      if (is_sources_heading(heading->text)) {
        mode = Mode::sources;
        section_level = heading->level;
        continue;
      }
      if (is_verification_heading(heading->text)) {
        mode = Mode::verification;
        section_level = heading->level;
        continue;
      }
    }
    switch (mode) {
      case Mode::body:
        body.push_back(line);
        break;
      case Mode::verification:
        break;
      case Mode::sources:
        // Indentation is read from the untrimmed line, since trimming removes it. "- A" followed
        // by "  more" gives the single entry "- A more"; other text in the section, such as an
        // unindented sentence, is dropped.
        if (strip_list_marker(trimmed)) {
          split.source_lines.emplace_back(trimmed);
        } else if (!trimmed.empty() && (starts_with(line, " ") || starts_with(line, "\t")) &&
                   !split.source_lines.empty()) {
          split.source_lines.back() += ' ';
          split.source_lines.back().append(trimmed);
        }
        break;
    }
  }
  split.body = std::string(trim(join_lines(body)));
  return split;
}

// The reply kept for export, none when it is not exported, or the normalisation's error.
Result<std::optional<ExportReply>> export_reply_of(std::string_view content, std::string_view document_title) {
  Result<std::string> normalized = normalize_export_text(content);
  if (!normalized) return fail(std::move(normalized.error()));
  const std::string cleaned = without_preamble(trim(*normalized));
  SplitReply split = split_reply(trim(cleaned));
  // A reply that held nothing but sources or verification notes is left out, and its sources go
  // with it.
  if (split.body.empty()) return std::optional<ExportReply>();
  std::vector<ExportSourceEntry> sources = collect_export_source_entries(split.source_lines);

  const std::optional<std::string> heading = first_heading_text(split.body);
  // A heading is enough to keep a reply of whatever length. It is looked for in the split body, so
  // the heading of a removed sources section does not count.
  if (!heading) {
    // A failure here does not end the export; the score is then taken from the body as it stands.
    Result<std::string> scored = normalize_export_text(split.body);
    if (report_score(scored ? std::string_view(*scored) : std::string_view(split.body)) < kReportScoreThreshold)
      return std::optional<ExportReply>();
  }
  ExportReply reply;
  reply.title = heading ? *heading : std::string(document_title);
  // A reply without a heading gets the document title as its level-1 heading, so each kept reply
  // in the stack begins under a title or contains one.
  if (!heading) reply.text = "# " + reply.title + "\n\n";
  reply.text += split.body;
  reply.text += '\n';
  reply.sources = std::move(sources);
  return std::optional<ExportReply>(std::move(reply));
}

// The views point at string literals, so they stay valid after speaker_names returns.
struct SpeakerNames {
  std::string_view user, assistant;
};

SpeakerNames speaker_names(std::string_view language) {
  if (language == "zh") return {"你", "助手"};
  if (language == "ja") return {"あなた", "アシスタント"};
  return {"You", "Assistant"};
}

// The conversation as the document when no reply reads like a report: every non-empty user
// and assistant message in order, each under a level-2 heading naming its speaker in the
// document's language; the assistant's sources gathered as a report's are. Fails as the
// report road does when no assistant text is left.
Result<std::string> conversation_document(const std::vector<TranscriptMessage>& messages, std::string_view title) {
  struct Turn {
    bool user = false;
    std::string text;
    std::vector<ExportSourceEntry> sources;
  };
  std::vector<Turn> turns;
  bool assistant_text = false;
  std::string spoken;
  for (const TranscriptMessage& message : messages) {
    const bool user = message.role == "user";
    if (!user && message.role != "assistant") continue;
    Result<std::string> normalized = normalize_export_text(message.content);
    // User messages are normalised too, so one that fails ends the export just as a failing
    // assistant message does.
    if (!normalized) return fail(std::move(normalized.error()));
    Turn turn;
    turn.user = user;
    if (user) {
      turn.text = std::string(trim(*normalized));
    } else {
      // Only assistant text is split; a user's own "Sources" section stays in the message.
      SplitReply split = split_reply(trim(*normalized));
      turn.text = std::move(split.body);
      turn.sources = collect_export_source_entries(split.source_lines);
    }
    // An assistant message that was only sources leaves no turn, does not count as assistant text
    // and adds nothing to the sources list.
    if (turn.text.empty()) continue;
    assistant_text = assistant_text || !user;
    spoken += turn.text;
    spoken += '\n';
    turns.push_back(std::move(turn));
  }
  if (!assistant_text) return fail("No assistant report content available for export.");
  // Detected from the messages alone, before speaker headings are added, because the language
  // found here chooses those headings.
  const std::string_view language = detect_export_language(spoken);
  const SpeakerNames names = speaker_names(language);
  ExportSourceList sources;
  std::string out = concat("# ", title, "\n\n");
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    if (i > 0) out += "\n\n";
    out += concat("## ", turn.user ? names.user : names.assistant, "\n\n");
    if (turn.user) {
      out += turn.text;
    } else {
      // Turns are merged in conversation order, which is also the order of the text the rewritten
      // markers stand in. User text is copied unchanged, since it has no label map.
      const ExportLabelMap labels = merge_reply_sources(sources, title, turn.sources);
      out.append(trim(rewrite_source_markers(turn.text, labels)));
    }
  }
  if (!sources.sources.empty()) {
    out += kReplySeparator;
    out += render_sources_section(sources, language);
  }
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::vector<TranscriptMessage> parse_export_transcript(std::string_view transcript) {
  std::vector<TranscriptMessage> messages;
  std::optional<std::string> role;
  std::vector<std::string_view> lines;
  bool in_fence = false;
  // Stores the message gathered so far under the current role. It must run before the role changes
  // and once more after the last line, or the final message would be lost. Blank messages are
  // dropped here, which keeps the promise that content is never empty.
  const auto flush = [&] {
    if (role) {
      const std::string joined = join_lines(lines);
      const std::string_view content = trim(joined);
      if (!content.empty()) messages.push_back({*role, std::string(content)});
    }
    lines.clear();
  };
  for (std::string_view line : export_lines(transcript)) {
    const std::string_view trimmed = trim(line);
    // A role line quoted inside a code fence belongs to the message and must not open a new one.
    if (!in_fence && starts_with(trimmed, "##")) {
      if (std::optional<std::string> tag = transcript_role_tag(trimmed)) {
        flush();
        role = std::move(tag);
        in_fence = false;
        continue;
      }
    }
    // Text before the first role line has no speaker and is skipped, fences included.
    if (!role) continue;
    if (starts_with(trimmed, "```")) in_fence = !in_fence;
    lines.push_back(line);
  }
  flush();
  return messages;
}

std::uint64_t report_score(std::string_view normalized_body) {
  // Characters, not bytes, are counted, so Chinese or Japanese text is not favoured for its longer
  // encoding. The cap covers this part only; the weights below are added on top.
  const std::uint64_t chars = std::min<std::uint64_t>(scalar_count(normalized_body), kMaxScoredChars);
  std::vector<std::string_view> lines;
  for (std::string_view line : export_lines(normalized_body)) {
    const std::string_view trimmed = trim(line);
    // Only non-blank lines are kept, so front() below is always valid and the short-reply test
    // counts lines with text.
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  std::uint64_t headings = 0;
  std::uint64_t items = 0;
  std::uint64_t tables = 0;
  std::uint64_t fences = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (starts_with(line, "#")) ++headings;
    if (starts_with(line, "- ") || starts_with(line, "* ") || starts_with(line, "+ ") ||
        (is_ascii_digit_byte(line.front()) && contains_text(line, ". ")))
      ++items;
    if (contains_text(line, "|") && i + 1 < lines.size() && is_table_delimiter_row(lines[i + 1])) ++tables;
    // Opening and closing fence lines each count, so one fenced block adds 440.
    if (starts_with(line, "```")) ++fences;
  }
  std::uint64_t score = chars + 600 * headings + 140 * items + 360 * tables + 220 * fences;
  if (first_heading_text(normalized_body)) score += 900;
  // The score is unsigned, so it stops at 0 instead of wrapping: 500 characters on one line give
  // 0.
  if (lines.size() <= 2) score = score > 700 ? score - 700 : 0;
  return score;
}

Result<std::string> build_export_markdown(std::string_view transcript) {
  const std::string title = first_heading_text(transcript).value_or("Chat Report");
  const std::string text = replace_all_text(std::string(transcript), "\r\n", "\n");
  std::vector<ExportReply> replies;
  // Trimmed texts of the replies already kept. They are compared before markers are renumbered, so
  // a repeated reply is recognised by its own numbering; the first copy stays and the sources of
  // later ones are not merged.
  std::unordered_set<std::string> kept_texts;
  const std::vector<TranscriptMessage> messages = parse_export_transcript(text);
  for (const TranscriptMessage& message : messages) {
    if (message.role != "assistant" || trim(message.content).empty()) continue;
    Result<std::optional<ExportReply>> reply = export_reply_of(message.content, title);
    // One reply that cannot be normalised fails the whole export, while a reply that merely scores
    // too low is passed over.
    if (!reply) return fail(std::move(reply.error()));
    if (!*reply) continue;
    if (!kept_texts.insert(std::string(trim((*reply)->text))).second) continue;
    replies.push_back(std::move(**reply));
  }
  if (replies.empty()) return conversation_document(messages, title);

  ExportSourceList sources;
  std::string out;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The list grows across replies, and the labels map this reply's own markers to their place in
    // it, so "[1]" in two replies can end up with different numbers.
    const ExportLabelMap labels = merge_reply_sources(sources, replies[i].title, replies[i].sources);
    if (i > 0) out += kReplySeparator;
    out.append(trim(rewrite_source_markers(replies[i].text, labels)));
  }
  if (!sources.sources.empty()) {
    // The language comes from the finished report text, before the sources section is added to it.
    const std::string_view language = detect_export_language(out);
    out += kReplySeparator;
    out += render_sources_section(sources, language);
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace halvet
