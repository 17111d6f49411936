/*
 * Merges the source lists of several replies into one numbered list. For each reply,
 * collect_export_source_entries turns its lines into entries, merge_reply_sources matches them by
 * key against the shared ExportSourceList and returns the reply's label map, and
 * rewrite_source_markers applies that map to the reply's text. Labels are given in order of first
 * appearance, so replies have to be merged in document order, and each map fits only the reply it
 * came from. render_sources_section belongs after the last merge, when the list and its "used in"
 * titles are complete.
 */
#include "export/export_sources.h"

#include "export/export_files.h"
#include "export/export_text.h"
#include "infra/curl_url.h"
#include "infra/markdown.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Runs of white space as one blank, then full Unicode lower-casing.
std::string collapsed_lower(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_whitespace(next_scalar(text, pos))) {
      blank = true;
      continue;
    }
    // A blank is written only once more text follows, and not at the start; a run at the end still
    // leaves one, so "  A \t B " becomes "a b ".
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed.append(text.substr(start, pos - start));
  }
  if (blank && !collapsed.empty()) collapsed += ' ';
  return unicode_full_lower(collapsed);
}

// Accepts a capital "S" with at least one ASCII digit: "S3" and "S03" pass, "S" and "s3" do not.
bool is_source_label(std::string_view label) {
  if (label.size() < 2 || label.front() != 'S') return false;
  for (const char c : label.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Link texts that say nothing about the source itself, so they must not end up in its title.
bool is_source_link_label(std::string_view label) {
  return label.empty() || label == "View source" || label == "查看来源" || label == "ソースを開く";
}

// Trims white space and the separators "-", ":", ";", "—" and "|" from both ends.
std::string_view trim_part(std::string_view text) {
  const auto strip_front = [](std::string_view& t) {
    std::size_t pos = 0;
    const char32_t c = next_scalar(t, pos);
    if (is_unicode_whitespace(c) || c == '-' || c == ':' || c == ';' || c == U'—' || c == '|') {
      t.remove_prefix(pos);
      return true;
    }
    return false;
  };
  const auto strip_back = [](std::string_view& t) {
    // Steps back over UTF-8 continuation bytes to the start of the last character: for the
    // three-byte "—" that is two steps. The text must not be empty, or size() - 1 would wrap; the
    // loop below checks this first.
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = next_scalar(t, pos);
    if (is_unicode_whitespace(c) || c == '-' || c == ':' || c == ';' || c == U'—' || c == '|') {
      t.remove_suffix(t.size() - start);
      return true;
    }
    return false;
  };
  while (!text.empty() && strip_front(text)) {
  }
  while (!text.empty() && strip_back(text)) {
  }
  return text;
}

// Keeps the order of discovery, which matters because the first address becomes the entry's own.
// An address that could not be normalised is passed over.
void add_unique_url(std::vector<std::string>& urls, std::optional<std::string> url) {
  if (!url) return;
  for (const std::string& known : urls) {
    if (known == *url) return;
  }
  urls.push_back(std::move(*url));
}

// The link destinations of the text, as the Markdown parser reads them.
std::vector<std::string> link_destinations(std::string_view text) {
  std::vector<std::string> urls;
  walk_markdown_events(text, export_markdown_options(), [&urls](const MarkdownEvent& event) {
    // Taken on entering only, so that a link counts once.
    if (event.kind == MarkdownNodeKind::link && event.entering) urls.emplace_back(event.url);
  });
  return urls;
}

}  // namespace

std::optional<std::string> normalize_source_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  // An address without a scheme is refused rather than completed.
  if (trimmed.empty() || !has_url_scheme(trimmed)) return std::nullopt;
  CurlUrlPtr parsed = parse_web_url(trimmed);
  if (!parsed) return std::nullopt;
  if (auto host = curl_url_host_lower(parsed.get())) curl_url_set(parsed.get(), CURLUPART_HOST, host->c_str(), 0);
  // "/a/" becomes "/a"; a path of slashes alone, such as "//", shortens to nothing and is set to
  // "/".
  if (auto path = curl_url_part(parsed.get(), CURLUPART_PATH); path && *path != "/") {
    std::string shortened(without_trailing_slashes(*path));
    if (shortened.size() != path->size()) {
      curl_url_set(parsed.get(), CURLUPART_PATH, shortened.empty() ? "/" : shortened.c_str(), 0);
    }
  }
  // The scheme's default port is left out, so an https address with ":443" and one without it come
  // out the same.
  return curl_url_part(parsed.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT);
}

std::vector<std::string> source_description_parts(std::string_view rest) {
  const Regex& pattern = markdown_link_pattern();
  // Links are reduced before bare addresses are looked for; otherwise the address inside a link
  // would be cut out and its brackets left in the text.
  const std::string linked = replace_pattern_matches(pattern, rest, [&](const Match& match) -> std::optional<std::string> {
    const std::string_view label = trim(match_group(pattern, match, "label"));
    return is_source_link_label(label) ? std::string() : std::string(label);
  });

  std::string text;
  std::size_t pos = 0;
  while (pos < linked.size()) {
    const std::optional<std::size_t> found = find_bare_url(std::string_view(linked).substr(pos));
    if (!found) break;
    const std::size_t at = pos + *found;
    const UrlSplit split = split_url_trailing(std::string_view(linked).substr(at));
    text.append(linked, pos, at - pos);
    pos = at;
    if (split.url.empty()) break;
    // Only the address is skipped; punctuation split off its end stays in the text, so a comma
    // there still separates two pieces.
    pos = at + split.url.size();
  }
  text.append(linked, pos);

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = trim_part(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // A line with "URL:" before its address leaves "URL:" here, which trims to "URL" and is
    // dropped. Empty pieces between commas go too.
    if (!piece.empty() && ascii_lower(piece) != "url") parts.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

bool is_retrieval_note(std::string_view part) {
  const std::string text = collapsed_lower(part);
  if (text.size() > 11 && starts_with(text, "retrieved_at")) return true;
  // The bare word "retrieved" is no note: a ":", a blank or "_at" has to follow it.
  return text.size() >= 10 && (starts_with(text, "retrieved:") || starts_with(text, "retrieved "));
}

// For "- [S3] Annual report, [View source](A), retrieved: Monday" the link is dropped and the note
// filtered out, which leaves the title "Annual report" and, with A normalised, the key
// "url:A|meta:annual report". A line that lacks the list marker, a valid label or text after it
// yields no entry.
std::optional<ExportSourceEntry> parse_export_source_line(std::string_view line) {
  const std::optional<std::string_view> item = strip_list_marker(trim(line));
  if (!item) return std::nullopt;
  const std::string_view body = trim_start(*item);
  if (!starts_with(body, "[")) return std::nullopt;
  const std::size_t close = body.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view label = trim(body.substr(1, close - 1));
  if (!is_source_label(label)) return std::nullopt;
  const std::string_view rest = trim(body.substr(close + 1));
  if (rest.empty()) return std::nullopt;

  std::vector<std::string> urls;
  // Link destinations come before bare addresses, so a link's address wins as the entry's address.
  // The scan below meets the same addresses again, and add_unique_url drops the repeats.
  for (const std::string& destination : link_destinations(rest)) add_unique_url(urls, normalize_source_url(destination));
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const std::optional<std::size_t> found = find_bare_url(rest.substr(pos));
    if (!found) break;
    const std::size_t at = pos + *found;
    const UrlSplit split = split_url_trailing(rest.substr(at));
    // Without an address pos would not move on, and the loop would not end.
    if (split.url.empty()) break;
    add_unique_url(urls, normalize_source_url(split.url));
    pos = at + split.url.size() + split.trailing.size();
  }

  std::vector<std::string> parts;
  for (std::string& part : source_description_parts(rest)) {
    if (!is_retrieval_note(part)) parts.push_back(std::move(part));
  }
  ExportSourceEntry entry;
  entry.label = std::string(label);
  entry.title = parts.empty() ? std::string("Source") : join_texts(parts, ", ");
  const std::string meta = parts.empty() ? std::string() : collapsed_lower(join_texts(parts, ", "));
  if (!urls.empty()) {
    entry.url = urls.front();
    const std::string key_url = normalize_source_url(urls.front()).value_or(urls.front());
    // The description is part of the key, so one address with two different descriptions stays two
    // sources. Case and spacing do not count, as `meta` is collapsed and lower-cased.
    entry.key = meta.empty() || meta == "source" ? "url:" + key_url : "url:" + key_url + "|meta:" + meta;
  } else {
    // Without an address the description alone identifies the source; entries with neither all
    // share the key "text:".
    entry.key = "text:" + meta;
  }
  return entry;
}

std::vector<ExportSourceEntry> collect_export_source_entries(std::span<const std::string> lines) {
  std::vector<ExportSourceEntry> entries;
  for (const std::string& line : lines) {
    if (auto entry = parse_export_source_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

ExportLabelMap merge_reply_sources(ExportSourceList& list, std::string_view reply_title,
                                   std::span<const ExportSourceEntry> entries) {
  ExportLabelMap labels;
  for (const ExportSourceEntry& entry : entries) {
    if (auto found = list.index.find(entry.key); found != list.index.end()) {
      ExportSource& source = list.sources[found->second];
      if (source.title == "Source" && entry.title != "Source") source.title = entry.title;
      bool listed = false;
      // A reply that lists the source twice, or a second reply with the same title, is named once.
      for (const std::string& title : source.used_in) listed = listed || title == reply_title;
      if (!listed) source.used_in.emplace_back(reply_title);
      // If a reply uses one label for two sources, the later line decides where its markers point.
      labels.insert_or_assign(entry.label, source.label);
      continue;
    }
    ExportSource source;
    source.label = "S" + std::to_string(list.sources.size() + 1);
    source.key = entry.key;
    source.title = entry.title;
    source.url = entry.url;
    source.used_in.emplace_back(reply_title);
    // The index holds the position the source is about to get, so this comes before the push_back;
    // with two sources listed, the new one is "S3" at index 2.
    list.index.emplace(entry.key, list.sources.size());
    labels.insert_or_assign(entry.label, source.label);
    list.sources.push_back(std::move(source));
  }
  return labels;
}

std::string rewrite_source_markers(std::string_view text, const ExportLabelMap& labels) {
  const Regex& pattern = source_reference_pattern();
  return replace_pattern_matches(pattern, text, [&](const Match& match) -> std::optional<std::string> {
    const auto found = labels.find(match_group(pattern, match, "ref"));
    // A label the reply's source lines did not define gets no replacement.
    if (found == labels.end()) return std::nullopt;
    return "[" + found->second + "]";
  });
}

std::string render_sources_section(const ExportSourceList& list, std::string_view language) {
  const ExportLabels& labels = export_labels(language);
  std::string out = "## ";
  out.append(labels.sources_heading);
  out += "\n\n";
  for (const ExportSource& source : list.sources) {
    out += "- [";
    out += source.label;
    out += "] ";
    out += source.title;
    // A source without an address goes straight from its title to the list of replies using it,
    // joined as "Summary / Details".
    if (source.url) {
      out += " — [";
      out.append(labels.source_link);
      out += "](";
      out += *source.url;
      out += ')';
    }
    out += " — ";
    out.append(labels.used_in);
    out += ": ";
    out += join_texts(source.used_in, " / ");
    out += '\n';
  }
  return out;
}

}  // namespace halvet
