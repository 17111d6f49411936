/*
 * Turns a local path or a remote URL into a stored preview session and a window that shows it.
 * Both routes settle the document type first, fill a session, store it to get an id, then open or
 * reuse the window labelled with that id; when the window step fails, the session is removed
 * again. A local file can instead end up in the default application. A remote document is
 * downloaded whole into memory, with redirects followed by hand so that each new address passes
 * the same host check as the first.
 */
#include "runtime/document_preview/preview_open.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "infra/curl_url.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/document_preview/preview_sessions.h"
#include "runtime/local_files/file_actions.h"
#include "runtime/window_layout/window_layout.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileNameMaxChars = 120;
constexpr std::string_view kRemoteDocumentName = "remote-document";
constexpr std::string_view kTooLarge = "Remote preview file is larger than 100 MiB";

void warn_layout(std::string_view status, std::string_view label, std::string_view error) {
  emit_log_event(kLogWarn, "window.layout",
                 nlohmann::json{{"status", std::string(status)},
                                {"reason", "document_preview_new"},
                                {"window_label", std::string(label)},
                                {"error_code", truncate_with_marker(error, 120)}});
}

// A host made of zero or more labels of [a-z0-9-] each followed by ".", then `domain`.
bool host_allowed(std::string_view host, std::string_view domain) {
  // With an empty domain the suffix test below would match any host, and a host such as "a." would
  // then pass.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The host needs at least one character and a dot in front of the domain: for "example.com" (11
  // characters) that means 13 or more, so ".example.com" fails here.
  if (host.size() <= domain.size() + 1 || !ends_with(host, domain)) return false;
  const std::string_view prefix = host.substr(0, host.size() - domain.size());
  // Stops a plain suffix match: "badexample.com" ends with "example.com", but its prefix "bad" has
  // no dot at the end.
  if (prefix.back() != '.') return false;
  std::size_t label_len = 0;
  for (const char c : prefix) {
    if (c == '.') {
      // An empty label, as in "a..example.com", is refused.
      if (label_len == 0) return false;
      label_len = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label_len;
    } else {
      // Upper case lands here too, so the host must come in lower case;
      // validate_remote_preview_url gets it from curl_url_host_lower.
      return false;
    }
  }
  return true;
}

// Covers the C0 controls, DEL, the C1 controls and the characters Windows bars from file names,
// path separators among them.
bool forbidden_name_char(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

// `location` resolved against `base`; none when it does not form a URL.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  auto url = parse_curl_url(base);
  if (!url) return std::nullopt;
  const std::string target(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return curl_url_part(url.get(), CURLUPART_URL);
}

// The cast matters where char is signed: a byte of 0x80 or more would compare as negative. Empty
// text passes.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

}  // namespace

nlohmann::ordered_json serialize_preview_open_result(const PreviewOpenResult& result) {
  nlohmann::ordered_json out;
  if (result.system_default) {
    out["kind"] = "system_default";
    // The id and kind hold only their defaults in this case, so they are left out.
    return out;
  }
  out["kind"] = "preview_window";
  out["documentId"] = result.document_id;
  out["previewKind"] = preview_kind_text(result.preview_kind);
  return out;
}

std::optional<std::string> preview_ui_language(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view code = trim(*text);
  if (code == "ja" || code == "zh" || code == "en") return std::string(code);
  return std::nullopt;
}

// The label derived from the id is what ties a document to its window. store_preview_session gives
// the same document the same id again, so a second open finds the first window and takes the reuse
// branch. There the name, language and hide flag are not applied to the window; they serve the
// title and URL of a new one.
Status open_preview_window(const shell::App& app, std::string_view document_id, std::string_view file_name,
                           std::optional<std::string_view> ui_language, bool hide_source_action) {
  const std::string label = concat(shell::kPreviewLabelPrefix, document_id);
  if (auto existing = app.get_window(label)) {
    // The refresh event is sent after a successful layout; a failed layout ends the call without
    // it.
    if (Status st = layout_preview_window(app, *existing, "document_preview_reuse"); !st) return st;
    app.emit("document-preview-refresh", nlohmann::json(std::string(document_id)));
    return {};
  }
  std::string url = concat("document-preview.html?documentId=", document_id);
  // One of three fixed codes is added or nothing at all, so the value needs no URL escaping.
  if (auto language = preview_ui_language(ui_language)) url += concat("&uiLanguage=", *language);
  if (hide_source_action) url += "&hideSourceAction=1";

  shell::WindowConfig config;
  config.label = label;
  config.title = std::string(file_name);
  config.url = std::move(url);
  config.create_at_start = false;
  const shell::LogicalSize size = preview_window_size(app);
  config.width = size.width;
  config.height = size.height;
  config.min_size = shell::LogicalSize{720, 540};
  // Created hidden, because the layout is applied later on the window thread, and the window is
  // shown after that.
  config.visible = false;
  auto created = app.create_window(config);
  if (!created) return fail(std::move(created.error()));

  // Layout and show run on the window thread; their failures are logged, never the open's.
  Status queued = app.run_on_main([app, label] {
    // The window is looked up again by label, since it may have been closed before this task runs.
    // App and label are captured by value because the task can outlive this call.
    auto window = app.get_window(label);
    if (!window) return;
    const shell::LogicalSize explicit_size = preview_window_size(app);
    if (Status st = apply_window_layout(app, *window, kPreviewWindowProfile, explicit_size, "document_preview_new"); !st) {
      warn_layout("failed", label, st.error());
    }
    // Tried even after a failed layout; otherwise the window would stay hidden.
    if (Status st = window->show(); !st) warn_layout("show_failed", label, st.error());
  });
  // With no task queued, nothing else would show the hidden window, so it is shown from here
  // without the layout.
  if (!queued) {
    warn_layout("schedule_failed", label, queued.error());
    (void)created->show();
  }
  return {};
}

// The type is judged from the file name alone, before the file itself is checked. Size is judged
// last, once the canonical path and its metadata are known.
Result<PreviewOpenResult> open_local_document_preview(const shell::App& app, DocumentPreviewState& state,
                                                      const LocalPathRequest& request) {
  auto resolved = resolve_local_path(request);
  if (!resolved) return fail(std::move(resolved.error()));

  const std::string name = resolved->filename().string();
  std::optional<PreviewType> type;
  // "Report.PDF" yields "PDF", then "pdf", which has a viewer. An extension that is not valid
  // UTF-8 counts as having no viewer.
  if (auto ext = name_extension(name); ext && is_valid_utf8(*ext)) type = preview_type_for_format(ascii_lower(trim(*ext)));
  if (!type) {
    if (Status st = open_session_file_in_default_app(request); !st) return fail(std::move(st.error()));
    return PreviewOpenResult{.system_default = true};
  }

  // This check must come before fs::canonical, which would follow a symlink in the last component
  // and so hide it from the check.
  if (auto checked = check_preview_file(*resolved); !checked) {
    return fail(concat("Failed to stat preview file: ", checked.error()));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(*resolved, ec);
  if (ec) return fail(concat("Failed to canonicalize preview file: ", os_error_text(ec)));
  // Checked again on the canonical path, because this is the path the session keeps and the size
  // and time must belong to it.
  auto meta = check_preview_file(canonical);
  if (!meta) return fail(concat("Failed to stat preview file: ", meta.error()));

  DocumentPreviewSession session;
  // The name goes into JSON, and the JSON library throws when it serialises text that is not
  // UTF-8.
  session.file_name = is_valid_utf8(name) ? name : "document";
  session.format = type->format;
  session.mime = type->mime;
  // The session holds the path and no bytes; the content is read from disk when the window
  // requests it.
  session.local_path = canonical;
  session.size_bytes = meta->size;
  session.updated_at = meta->modified_ms;
  session.source_kind = PreviewSourceKind::local;
  session.preview_kind = type->kind;

  // A file of exactly kPreviewMaxBytes is still previewed. The session has not been stored yet, so
  // this exit has nothing to undo.
  if (meta->size > kPreviewMaxBytes) {
    if (Status st = open_with_default_app(canonical); !st) return fail(std::move(st.error()));
    return PreviewOpenResult{.system_default = true};
  }
  // Copied first, since the session is moved into the store on the next line.
  const std::string file_name = session.file_name;
  auto id = store_preview_session(state, std::move(session));
  if (!id) return fail(std::move(id.error()));
  if (Status st = open_preview_window(app, *id, file_name, std::nullopt, false); !st) {
    // Without a window the stored session would serve nobody, so it is taken out of the map and
    // its index.
    remove_preview_session(state, *id);
    return fail(std::move(st.error()));
  }
  return PreviewOpenResult{.system_default = false, .document_id = *id, .preview_kind = type->kind};
}

// Used for the first address and for each redirect target. The order of the checks decides which
// message a URL with several problems gets.
Result<std::string> validate_remote_preview_url(std::string_view url, const std::vector<std::string>& allowed_domains) {
  auto parsed = parse_web_url(trim(url));
  if (!parsed) return fail("Remote preview URL is invalid");
  const std::string scheme = ascii_lower(curl_url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "https") return fail("Remote preview URL must use HTTPS");
  auto host = curl_url_host_lower(parsed.get());
  if (!host) return fail("Remote preview URL is missing a host");
  // An empty domain list matches nothing, so it refuses every host.
  const bool allowed = std::any_of(allowed_domains.begin(), allowed_domains.end(),
                                   [&](const std::string& domain) { return host_allowed(*host, domain); });
  if (!allowed) return fail("Remote preview URL host is not allowed");
  // The text returned comes from the same parsed handle that was checked, so what is fetched is
  // what was validated.
  auto normalised = curl_url_part(parsed.get(), CURLUPART_URL);
  if (!normalised) return fail("Remote preview URL is invalid");
  return *normalised;
}

// Takes a raw name, replaces forbidden characters, trims the edges, cuts the length and finally
// adds an extension. With format "pdf", the hint "../a:b?.." becomes ".._a_b_..", then "a_b", then
// "a_b.pdf".
std::string remote_preview_file_name(std::optional<std::string_view> hint, std::string_view url, std::string_view format) {
  std::string candidate;
  // A blank hint counts as none, so the URL gets its turn.
  if (hint && !trim(*hint).empty()) {
    candidate = std::string(trim(*hint));
  } else if (auto parsed = parse_web_url(url)) {
    const std::string path = curl_url_part(parsed.get(), CURLUPART_PATH).value_or("");
    const std::size_t slash = path.rfind('/');
    // A path that ends in "/" leaves an empty segment, which falls through to the fixed name.
    candidate = std::string(trim(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)));
  }
  if (candidate.empty()) candidate = std::string(kRemoteDocumentName);

  std::string cleaned;
  for (std::size_t pos = 0; pos < candidate.size();) {
    // Works on whole code points and moves pos past each one, so a multi-byte character is kept or
    // replaced as a unit.
    const char32_t c = next_scalar(candidate, pos);
    if (forbidden_name_char(c)) {
      cleaned += '_';
    } else {
      append_utf8(cleaned, c);
    }
  }
  std::string_view kept = cleaned;
  auto edge = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  while (!kept.empty() && edge(kept.front())) kept.remove_prefix(1);
  while (!kept.empty() && edge(kept.back())) kept.remove_suffix(1);
  std::string name = kept.empty() ? std::string(kRemoteDocumentName) : std::string(first_chars(kept, kFileNameMaxChars));
  // Done after the cut, so the added extension comes on top of the 120 characters.
  if (!name_extension(name)) name += concat(".", format);
  return name;
}

Result<PreviewOpenResult> open_remote_document_preview(const shell::App& app, DocumentPreviewState& state,
                                                       const RemotePreviewRequest& request, std::stop_token stop) {
  auto first = validate_remote_preview_url(request.url, state.allowed_domains);
  if (!first) return fail(std::move(first.error()));

  // One deadline covers the whole chain of redirects, not each request.
  const auto deadline = mono_now() + state.remote_client.total_timeout;
  std::string current = std::move(*first);
  std::string body;
  std::optional<PreviewType> type;
  std::optional<std::string> content_type;
  // `redirects` counts the hops already followed. With a limit of 5, the sixth redirect is
  // refused, so at most six requests are made.
  for (int redirects = 0;; ++redirects) {
    http::Request get;
    get.url = current;
    get.options = state.remote_client;
    // Switched off so that a redirect comes back to this loop, where its target can be validated
    // before it is contacted.
    get.options.follow_redirects = false;
    get.options.https_only = true;
    if (state.remote_client.total_timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
      if (left.count() <= 0) return fail("Failed to download preview file: request timed out");
      // Each request gets what is left: with 30 s in all and 12 s spent on the first hop, the
      // second may take 18 s.
      get.options.total_timeout = left;
    }

    std::optional<std::string> redirect_to;
    std::string refusal;  // our own reason for aborting the transfer
    bool body_started = false;
    std::uint64_t total = 0;
    http::StreamHandler handler;
    // Judges the response before its body arrives; returning false aborts the transfer, with the
    // reason left in `refusal`. A 3xx without a Location header falls through to the status check
    // and is refused there.
    handler.on_head = [&](const http::ResponseHead& head) {
      if (head.status >= 300 && head.status < 400) {
        if (auto location = head.header("location")) {
          redirect_to = std::string(*location);
          return true;
        }
      }
      if (head.status < 200 || head.status > 299) {
        const auto reason = http::http_status_reason(head.status);
        refusal = concat("Failed to download preview file: HTTP ", head.status, " ",
                         reason ? *reason : std::string_view("<unknown status code>"));
        return false;
      }
      std::optional<std::uint64_t> announced;
      // A missing or unreadable length leaves `announced` empty, and the running count in on_chunk
      // then enforces the limit alone.
      if (auto length = head.header("content-length")) announced = parse_decimal_u64(trim(*length));
      if (announced && *announced > kPreviewMaxBytes) {
        refusal = std::string(kTooLarge);
        return false;
      }
      if (auto value = head.header("content-type"); value && visible_ascii(*value)) content_type = std::string(*value);
      // `current` is the address after any redirects, so its path is the one examined. Deciding
      // here means an unsupported document is dropped before its body is read.
      type = detect_preview_kind(current, request.format, content_type);
      if (!type) {
        refusal = "Remote preview file type is not supported";
        return false;
      }
      // Comes after the size check, so a header cannot make this reserve more than
      // kPreviewMaxBytes.
      if (announced) body.reserve(static_cast<std::size_t>(*announced));
      body_started = true;
      return true;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      if (redirect_to) return true;  // the redirect's own body is dropped
      // The sum is pinned to the maximum if it would wrap, so it still exceeds the limit. Real
      // bytes are counted, whatever length the header announced.
      total = total + chunk.size() < total ? UINT64_MAX : total + chunk.size();
      if (total > kPreviewMaxBytes) {
        refusal = std::string(kTooLarge);
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto done = http::fetch_stream(get, handler, stop);
    // Looked at before `done`, so that our own reason wins over the general error of an aborted
    // transfer.
    if (!refusal.empty()) return fail(std::move(refusal));
    if (!done) {
      if (body_started) return fail(concat("Failed to read remote preview bytes: ", done.error()));
      return fail(concat("Failed to download preview file: ", done.error()));
    }
    if (!redirect_to) break;
    if (redirects >= state.remote_client.max_redirects) {
      return fail(concat("Failed to download preview file: too many redirects (more than ",
                         state.remote_client.max_redirects, ")"));
    }
    auto next = resolve_redirect(current, *redirect_to);
    if (!next) return fail("Remote preview URL is invalid");
    // Each hop is held to the rules of the first address before it is fetched.
    auto validated = validate_remote_preview_url(*next, state.allowed_domains);
    if (!validated) return fail(std::move(validated.error()));
    current = std::move(*validated);
    body.clear();
    type.reset();
    content_type.reset();
  }

  DocumentPreviewSession session;
  session.file_name = remote_preview_file_name(request.file_name, current, type->format);
  session.format = type->format;
  session.mime = type->mime;
  // The size must be read before the body is moved out on the next line.
  session.size_bytes = body.size();
  session.bytes = std::make_shared<const std::string>(std::move(body));
  // The final address, not the one requested. It is also the key for reuse, so two links that
  // redirect to the same place share one session and window.
  session.source_url = current;
  session.ui_language = preview_ui_language(request.ui_language);
  session.updated_at = unix_time_now();
  session.source_kind = PreviewSourceKind::remote;
  session.hide_source_action = request.hide_source_action;
  session.preview_kind = type->kind;
  const std::string file_name = session.file_name;
  const PreviewKind kind = type->kind;
  auto id = store_preview_session(state, std::move(session));
  if (!id) return fail(std::move(id.error()));
  if (Status st = open_preview_window(app, *id, file_name, request.ui_language, request.hide_source_action); !st) {
    remove_preview_session(state, *id);
    return fail(std::move(st.error()));
  }
  return PreviewOpenResult{.system_default = false, .document_id = *id, .preview_kind = kind};
}

Status open_preview_source(DocumentPreviewState& state, std::string_view document_id) {
  auto session = get_preview_session(state, document_id);
  if (!session) return fail(std::move(session.error()));
  if (session->source_kind == PreviewSourceKind::remote) return fail("Remote preview source should be opened from sourceUrl");
  if (!session->local_path) return fail("Preview source is not a local file");
  // The file may have been removed or replaced since the session was stored, so it is checked
  // afresh.
  if (auto checked = check_preview_file(*session->local_path); !checked) return fail(std::move(checked.error()));
  return open_with_default_app(*session->local_path);
}

}  // namespace halvet
