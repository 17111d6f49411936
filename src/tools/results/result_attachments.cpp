/*
 * Gathers the images and files of a tool result into one list without repeats. Three sources run
 * in a fixed order: session images named by reference, objects inside the result value, then
 * output paths. All feed one collector, which drops an entry whose key or image identity it has
 * already seen. Since the first entry wins, reordering the sources changes which description of an
 * image is kept. Identity rests on an image reference or on a normalised locator, which lets an
 * image found by reference and again by its URL count as one.
 */
#include "tools/results/result_attachments.h"

#include "infra/curl_url.h"
#include "infra/media_types.h"
#include "infra/text.h"
#include "tools/results/result_extraction.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

// Shared by both walks to bound their recursion. The root is depth 0, so containers at depths 0 to
// 6 are read and those at 7 are skipped. Arrays use up a level as objects do: an object in an
// array under the root object is at depth 2.
constexpr int kAttachmentWalkDepth = 7;

// The lexical form of step 4: "\\" as "/", empty and "." segments dropped, ".." removing
// the segment before it (kept at the start of a relative path, dropped at the root).
std::string lexical_path_form(std::string_view text) {
  // The segments collected below are views into this copy, so it must stay alive and unchanged
  // until the output is built.
  std::string replaced(text);
  for (char& c : replaced) {
    if (c == '\\') c = '/';
  }
  const bool rooted = replaced.starts_with('/');
  std::vector<std::string_view> taken;
  std::string_view rest = replaced;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." that was kept is not removed by the next one, so "../../a" stays as it is.
      // "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!taken.empty() && taken.back() != "..") {
        taken.pop_back();
      } else if (!rooted) {
        taken.push_back(segment);
      }
      continue;
    }
    taken.push_back(segment);
  }
  // When no segment is left, a relative text such as "a/.." gives an empty string and a rooted one
  // gives "/".
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += '/';
    out += taken[i];
  }
  return out;
}

// Requires the separator after the colon, so "C:" and "C:name" do not count as drive paths. The
// size check comes first because three characters are read.
bool is_drive_path(std::string_view t) {
  return t.size() >= 3 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':' &&
         (t[2] == '\\' || t[2] == '/');
}

// Any mix of the two separators counts, so both "//host/x" and "\\host\x" match.
bool is_double_separator_path(std::string_view t) {
  return t.size() >= 2 && (t[0] == '\\' || t[0] == '/') && (t[1] == '\\' || t[1] == '/');
}

// What one call of collect_result_attachments keeps: the asset table, the index from
// normalised locator to the image references of the assets it names (built on first
// need), and the seen keys and identities.
class AttachmentCollector {
 public:
  explicit AttachmentCollector(const SessionImageAssetTable& assets) : assets_(assets) {}

  // Applies the rule that the first entry wins. Keys are compared as given, without trimming.
  // Identity is checked for images only, so a file is held back by nothing but its key.
  void push(ToolResultAttachment attachment) {
    if (trim(attachment.artifact_key).empty()) return;
    if (seen_keys_.contains(attachment.artifact_key)) return;
    if (attachment.kind == ToolResultAttachmentKind::image) {
      if (auto identity = identity_of(attachment)) {
        // The insert is both test and registration. An image rejected here leaves before its key
        // is recorded, so seen_keys_ holds only the keys of listed attachments.
        if (!seen_identities_.insert(*identity).second) return;
      }
    }
    seen_keys_.insert(attachment.artifact_key);
    list_.push_back(std::move(attachment));
  }

  // Moves the list out, so this is the last call on a collector.
  std::vector<ToolResultAttachment> take() { return std::move(list_); }

 private:
  // The image references of the assets whose locators normalise to the given text.
  const std::vector<std::string>* refs_for_locator(const std::string& locator) {
    // A flag rather than a test for an empty index, because a table without usable locators gives
    // an empty index and would be walked again for each lookup.
    if (!index_built_) {
      index_built_ = true;
      for (const auto& [key, asset] : assets_) {
        const std::string_view ref = trim(asset.image_ref);
        // An asset without a reference could not supply an identity, so its locators are not
        // indexed.
        if (ref.empty()) continue;
        std::vector<std::string_view> locators = {asset.preview_source.path_or_url, asset.original_source};
        if (asset.latest_signed_url) locators.push_back(*asset.latest_signed_url);
        for (std::string_view raw : locators) {
          // Index and lookup must use the same normalisation, otherwise spellings such as
          // "a/./b.png" and "a/b.png" would not meet.
          auto normalized = normalize_attachment_locator(raw);
          if (!normalized) continue;
          auto& refs = index_[*normalized];
          // One asset often reaches the same locator by several fields. Listing its reference once
          // matters because identity_of accepts a locator only when exactly one reference is
          // behind it.
          if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.emplace_back(ref);
        }
      }
    }
    auto it = index_.find(locator);
    return it == index_.end() ? nullptr : &it->second;
  }

  std::optional<std::string> identity_of(const ToolResultAttachment& a) {
    if (a.image_ref) {
      const std::string_view ref = trim(*a.image_ref);
      if (!ref.empty()) return concat("image_ref:", ref);
    }
    std::vector<const std::string*> candidates;
    if (a.preview_source) candidates.push_back(&a.preview_source->path_or_url);
    if (a.path_or_url) candidates.push_back(&*a.path_or_url);
    for (const std::string* candidate : candidates) {
      auto normalized = normalize_attachment_locator(*candidate);
      if (!normalized) continue;
      const std::vector<std::string>* refs = refs_for_locator(*normalized);
      // A locator shared by two assets cannot tell which one is meant, so it gives no reference
      // and the next candidate is tried.
      if (refs != nullptr && refs->size() == 1) return concat("image_ref:", refs->front());
    }
    // Only one locator serves here, the preview's when there is a preview source. If it does not
    // normalise, the image has no identity and only its key guards against repeats.
    const std::string* fallback = a.preview_source ? &a.preview_source->path_or_url
                                                   : (a.path_or_url ? &*a.path_or_url : nullptr);
    if (fallback == nullptr) return std::nullopt;
    auto normalized = normalize_attachment_locator(*fallback);
    if (!normalized) return std::nullopt;
    std::string source_type;
    if (a.preview_source && !trim(a.preview_source->source_type).empty()) {
      source_type = std::string(trim(a.preview_source->source_type));
    } else if (a.source_type && !trim(*a.source_type).empty()) {
      source_type = std::string(trim(*a.source_type));
    } else {
      source_type = attachment_source_type(*fallback);
    }
    // The source type keeps equal paths of different origin apart, and lower-casing it lets
    // "Local" and "local" meet. The result looks like "local:/tmp/a.png".
    return concat(ascii_lower(source_type), ":", *normalized);
  }

  // Held by reference: the table must outlive the collector and stay unchanged, since the index is
  // not rebuilt.
  const SessionImageAssetTable& assets_;
  bool index_built_ = false;
  std::unordered_map<std::string, std::vector<std::string>> index_;
  std::unordered_set<std::string> seen_keys_;
  std::unordered_set<std::string> seen_identities_;
  std::vector<ToolResultAttachment> list_;
};

// First non-blank text: the preview object's keys, then the object's own.
std::optional<std::string> first_text_of(const Json* preview, const Json& object,
                                         std::initializer_list<std::string_view> preview_keys,
                                         std::initializer_list<std::string_view> own_keys) {
  // All preview keys are tried before any of the object's own, so a preview value wins even under
  // the later spelling of a key.
  if (preview != nullptr) {
    if (auto text = first_nonempty_string_field(*preview, preview_keys)) return text;
  }
  return first_nonempty_string_field(object, own_keys);
}

// Handles an object in three steps: the image it describes itself, the remote URLs it lists, then
// its members. An outer object's images therefore come before those nested in it, and the
// collector keeps the outer description when both name the same image.
void collect_value_image_attachments(AttachmentCollector& collector, const Json& value,
                                     const std::optional<std::string>& artifact_ref, int depth) {
  if (depth >= kAttachmentWalkDepth) return;
  if (value.is_array()) {
    for (const Json& element : value) collect_value_image_attachments(collector, element, artifact_ref, depth + 1);
    return;
  }
  // Plain values end the walk here, which lets the recursion below pass every member without
  // checking its type.
  if (!value.is_object()) return;
  const Json* preview = json_member(value, "preview_source");
  // A preview_source of another type is treated as absent, so the object's own keys are used
  // instead.
  if (preview != nullptr && !preview->is_object()) preview = nullptr;
  auto source_type = first_text_of(preview, value, {"source_type", "sourceType"}, {"source_type", "sourceType"});
  auto path = first_text_of(preview, value, {"path_or_url", "pathOrUrl"}, {"path_or_url", "pathOrUrl", "first_image_url"});
  auto mime = first_text_of(preview, value, {"mime", "mimeType"}, {"mime", "mimeType"});
  auto image_ref = first_nonempty_string_field(value, {"image_ref", "imageRef"});
  auto label = first_nonempty_string_field(value, {"label", "title", "name", "patent_number", "patentNumber"});
  if (path) {
    if (auto a = build_image_attachment(source_type, *path, mime, image_ref, label, artifact_ref, "tool_result_value")) {
      collector.push(std::move(*a));
    }
  }
  // No image reference is passed on purpose of the key: with one, each URL of the list would get
  // that reference as its key and only the first would be kept. No MIME type is passed either, so
  // a URL that does not reveal an image type is left out.
  const auto push_remote = [&](std::string_view url) {
    auto remote_label = first_nonempty_string_field(value, {"title", "name", "patent_number"});
    if (auto a = build_image_attachment(std::string("remote"), url, std::nullopt, std::nullopt, remote_label,
                                        artifact_ref, "tool_result_value")) {
      collector.push(std::move(*a));
    }
  };
  // If this URL was already listed above without an image reference, its key is the same "image:"
  // text and the collector drops the repeat.
  if (auto first = summary::text_at(value, "first_image_url")) push_remote(*first);
  if (const Json* urls = json_member(value, "image_urls"); urls != nullptr && urls->is_array()) {
    for (const Json& url : *urls) {
      if (auto text = summary::text_value(url)) push_remote(*text);
    }
  }
  for (const auto& [key, member] : value.items()) {
    collect_value_image_attachments(collector, member, artifact_ref, depth + 1);
  }
}

}  // namespace

// Callers start at depth 0. The list and the set are shared through the whole recursion, so a
// reference appears once however often it occurs, and an object's own references come before those
// of its members. Plain strings in an array count only under the two list keys read below.
void collect_image_refs(const Json& value, std::vector<std::string>& references,
                        std::unordered_set<std::string>& seen, int depth) {
  if (depth >= kAttachmentWalkDepth) return;
  if (value.is_array()) {
    for (const Json& element : value) collect_image_refs(element, references, seen, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::string> found;
  for (std::string_view key : {"image_ref", "imageRef", "first_image_ref"}) {
    if (auto text = summary::text_at(value, key)) found.push_back(std::move(*text));
  }
  for (std::string_view key : {"image_refs", "ready_image_refs"}) {
    const Json* list = json_member(value, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (auto text = summary::text_value(item)) found.push_back(std::move(*text));
    }
  }
  for (auto& ref : found) {
    // The set takes a copy, so the text can still be moved into the list afterwards.
    if (seen.insert(ref).second) references.push_back(std::move(ref));
  }
  for (const auto& [key, member] : value.items()) collect_image_refs(member, references, seen, depth + 1);
}

std::optional<ToolResultAttachment> build_image_attachment(std::optional<std::string> source_type,
                                                           std::string_view path_or_url,
                                                           std::optional<std::string> mime,
                                                           std::optional<std::string> image_ref,
                                                           std::optional<std::string> label,
                                                           const std::optional<std::string>& artifact_ref,
                                                           std::string_view origin) {
  const std::string path(trim(path_or_url));
  if (path.empty()) return std::nullopt;
  // A given MIME type that does not normalise to an image type is not final; the path gets a
  // chance to supply one.
  std::optional<std::string> resolved_mime = mime ? normalize_image_mime(*mime) : std::nullopt;
  if (!resolved_mime) resolved_mime = image_mime_for_url(path);
  std::string resolved_source =
      source_type && !trim(*source_type).empty() ? std::string(trim(*source_type)) : attachment_source_type(path);
  if (!resolved_mime) return std::nullopt;
  ToolResultAttachment a;
  // The key decides what the collector treats as a repeat: the reference when there is one, else
  // the trimmed path, so " /tmp/a.png " gives "image:/tmp/a.png". It has to be read before
  // image_ref is moved away below.
  a.artifact_key = image_ref ? *image_ref : concat("image:", path);
  a.kind = ToolResultAttachmentKind::image;
  a.label = label ? std::move(label) : label_from_path_or_url(path);
  a.source_type = resolved_source;
  a.path_or_url = path;
  a.mime = resolved_mime;
  a.image_ref = std::move(image_ref);
  a.artifact_ref = artifact_ref;
  a.preview_source = ToolResultAttachmentPreviewSource{resolved_source, path, resolved_mime};
  a.origin = std::string(origin);
  a.previewable = true;
  return a;
}

// Runs the three sources against one collector; their order is the order of the returned list and
// decides which duplicate survives.
std::vector<ToolResultAttachment> collect_result_attachments(const SessionImageAssetTable& assets,
                                                             const Json& result,
                                                             const std::vector<std::string>& output_paths,
                                                             const std::optional<std::string>& artifact_ref) {
  AttachmentCollector collector(assets);

  std::vector<std::string> refs;
  std::unordered_set<std::string> seen_refs;
  collect_image_refs(result, refs, seen_refs, 0);
  for (const auto& ref : refs) {
    auto it = assets.find(ref);
    // A reference unknown to the table is only skipped here. The walk over the value can still
    // list that image if its object also gives a path.
    if (it == assets.end()) continue;
    const SessionImageAsset& asset = it->second;
    // Without a preview location there is nothing to show, so the asset is passed over and later
    // sources may describe the image.
    if (trim(asset.preview_source.path_or_url).empty()) continue;
    ToolResultAttachment a;
    a.artifact_key = asset.image_ref;
    a.kind = ToolResultAttachmentKind::image;
    a.label = label_from_path_or_url(asset.preview_source.path_or_url);
    a.source_type = asset.source_type;
    // The attachment's path is the original source, while label and preview come from the preview
    // source; the two can differ.
    a.path_or_url = asset.original_source;
    a.mime = asset.mime ? asset.mime : asset.preview_source.mime;
    a.image_ref = asset.image_ref;
    a.artifact_ref = artifact_ref;
    a.preview_source = ToolResultAttachmentPreviewSource{asset.preview_source.source_type,
                                                         asset.preview_source.path_or_url, asset.preview_source.mime};
    a.origin = "session_image_asset";
    a.previewable = true;
    collector.push(std::move(a));
  }

  // Runs after the session images, so an object whose image reference is already listed adds
  // nothing and the session's description stays.
  collect_value_image_attachments(collector, result, artifact_ref, 0);

  for (const std::string& path : output_paths) {
    // A path with an image type goes through the image builder and ends its turn; whatever is left
    // becomes a plain file entry.
    if (auto mime = image_mime_for_url(path)) {
      if (auto a = build_image_attachment(attachment_source_type(path), path, mime, std::nullopt, std::nullopt,
                                          artifact_ref, "output_path")) {
        collector.push(std::move(*a));
      }
      continue;
    }
    const std::string trimmed(trim(path));
    if (trimmed.empty()) continue;
    ToolResultAttachment a;
    // The "file:" prefix keeps these keys apart from the "image:" keys of the same collector.
    a.artifact_key = concat("file:", trimmed);
    a.kind = ToolResultAttachmentKind::file;
    a.label = label_from_path_or_url(trimmed);
    a.source_type = attachment_source_type(trimmed);
    a.path_or_url = trimmed;
    a.artifact_ref = artifact_ref;
    a.origin = "output_path";
    a.previewable = false;
    collector.push(std::move(a));
  }
  return collector.take();
}

// Gives equal text for spellings of one location, for comparison and not for opening it. The tests
// run from the most specific form to the plain path, because a URL or drive path would lose its
// meaning under the plain path rules.
std::optional<std::string> normalize_attachment_locator(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  const bool http_like = ascii_lower(t.substr(0, 8)).starts_with("https://") || ascii_lower(t.substr(0, 7)) == "http://";
  if (http_like) {
    // A URL that does not parse or has no host falls through to the path rules below and still
    // gets a comparable form.
    if (CurlUrlPtr u = parse_curl_url(t)) {
      auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
      auto host = curl_url_part(u.get(), CURLUPART_HOST);
      if (scheme && host && !host->empty()) {
        const std::string lower_scheme = ascii_lower(*scheme);
        std::string out = concat(lower_scheme, "://", ascii_lower(*host));
        if (auto port = curl_url_part(u.get(), CURLUPART_PORT)) {
          const bool is_default = (lower_scheme == "http" && *port == "80") || (lower_scheme == "https" && *port == "443");
          if (!is_default) out += concat(":", *port);
        }
        out += curl_url_part(u.get(), CURLUPART_PATH).value_or("/");
        if (auto query = curl_url_part(u.get(), CURLUPART_QUERY)) out += concat("?", *query);
        return out;
      }
    }
  }
  // The part after the drive is handled as rooted, so ".." cannot climb above it: "C:\a\..\b"
  // becomes "C:/b". The drive letter keeps its case.
  if (is_drive_path(t)) return concat(t.substr(0, 2), lexical_path_form(concat("/", t.substr(3))));
  // The lexical form folds the two leading separators into one; the added "/" restores the second,
  // so "\\host\x" becomes "//host/x" and stays distinct from "/host/x".
  if (is_double_separator_path(t)) return concat("/", lexical_path_form(t));
  return lexical_path_form(t);
}

std::string attachment_source_type(std::string_view text) {
  const std::string_view t = trim(text);
  return t.starts_with("http://") || t.starts_with("https://") ? "remote" : "local";
}

std::optional<std::string> label_from_path_or_url(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (t.find("://") != std::string_view::npos) {
    if (CurlUrlPtr u = parse_curl_url(t)) {
      if (auto path = curl_url_part(u.get(), CURLUPART_PATH)) {
        std::string_view p = *path;
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        const std::size_t slash = p.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (!last.empty()) return std::string(last);
      }
    }
  }
  // The file name under the Windows rules: "/" and "\\" separate, trailing separators and
  // "." components are skipped; "..", a drive or root gives none.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (!rest.empty()) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "..") return std::nullopt;
  // A lone "C:" is a drive and not a name; the same two characters after another segment are
  // accepted.
  if (parts.size() == 1 && last.size() == 2 && last[1] == ':') return std::nullopt;
  if (trim(last).empty()) return std::nullopt;
  return std::string(last);
}

}  // namespace halvet
