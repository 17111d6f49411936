#pragma once
// The content of an exported chat document, from the session's chat.md transcript: the
// assistant replies that read like reports, cleaned and stacked between rules, their source
// markers renumbered into one list, and one closing sources section. A pure function of
// the transcript text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_sources.h"
#include "infra/result.h"

namespace halvet {

struct TranscriptMessage {
  std::string role;     // "user", "assistant" or "system"
  std::string content;  // trimmed, never empty
};

// One assistant reply kept for export.
struct ExportReply {
  std::string title;  // its first heading, else the document title
  std::string text;   // the cleaned reply, ending with a line feed
  std::vector<ExportSourceEntry> sources;
};

// The messages of a transcript: each opened by a "## [USER]", "## [ASSISTANT]" or
// "## [SYSTEM]" line outside a code fence; what comes before the first is dropped.
std::vector<TranscriptMessage> parse_export_transcript(std::string_view transcript);

// How much a reply without a heading reads like a report: its characters (at most 16000)
// and weights for headings, list items, tables and fences, less 700 for two lines or fewer.
std::uint64_t report_score(std::string_view normalized_body);

// The export document's Markdown: the replies that read like reports, else the whole
// conversation (each message under "## You" / "## Assistant" in the document's language).
// Fails "Export content is empty" when a reply is only an empty fence, and "No assistant
// report content available for export." when no assistant message has text.
Result<std::string> build_export_markdown(std::string_view transcript);

}  // namespace halvet
