#include "infra/llm/stream/argument_scan.h"

#include <algorithm>

#include "infra/json.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_walk_byte(char c) { return c == '"' || c == '\\' || c == '{' || c == '}'; }

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_blank(text[pos])) ++pos;
  return pos;
}

// After an optional byte-order mark and blanks the text opens with '{' and ends with '}'.
bool braces_at_both_ends(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && is_json_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_blank(text.back())) text.remove_suffix(1);
  return text.size() >= 2 && text.front() == '{' && text.back() == '}';
}

// A non-empty object when the text is one; the parse runs only after one brace walk shows
// the text could be an object (every valid object passes it), so text that is still
// streaming costs one walk, not a failed parse.
std::optional<Json> whole_object(std::string_view text) {
  if (!braces_at_both_ends(text)) return std::nullopt;
  const auto depth = json_brace_depth(text);
  if (!depth || *depth != 0) return std::nullopt;
  return parse_nonempty_json_object(text);
}

// One character of the `content` string as the preview counts it: a backslash and the
// character after it count as one. Reads at most five bytes from `i`.
void content_char(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80 && byte != '\\') {
    ++i;
  } else if (byte == '\\') {
    i = std::min(i + 1, text.size());
    if (i < text.size()) next_scalar(text, i);
  } else {
    next_scalar(text, i);
  }
}

}  // namespace

std::optional<Json> parse_json_object_text(std::string_view text) {
  Result<Json> value = parse_json_lenient(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> parse_nonempty_json_object(std::string_view text) {
  std::optional<Json> value = parse_json_object_text(text);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void BraceWalk::step(char c) {
  if (failed) return;
  if (in_string) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    return;
  }
  if (c == '"') {
    in_string = true;
  } else if (c == '{') {
    ++depth;
    seen = true;
  } else if (c == '}') {
    if (depth == 0) {
      failed = true;
    } else {
      --depth;
    }
  }
}

std::optional<std::uint64_t> BraceWalk::result() const {
  if (failed || !seen || in_string) return std::nullopt;
  return depth;
}

std::optional<std::uint64_t> json_brace_depth(std::string_view text) {
  BraceWalk walk;
  for (char c : text) {
    walk.step(c);
    if (walk.failed) return std::nullopt;
  }
  return walk.result();
}

QuotedKeySearch::QuotedKeySearch(std::string_view key) {
  quoted_.reserve(key.size() + 2);
  quoted_.push_back('"');
  quoted_.append(key);
  quoted_.push_back('"');
}

std::size_t QuotedKeySearch::after_key(std::string_view text) {
  if (after_ != npos) return after_;
  const std::size_t at = text.find(quoted_, searched_);
  if (at != npos) {
    after_ = at + quoted_.size();
    return after_;
  }
  // An occurrence may still start in the last bytes, once more text arrives.
  if (text.size() >= quoted_.size()) searched_ = std::max(searched_, text.size() - quoted_.size() + 1);
  return npos;
}

std::optional<std::string_view> StringFieldScan::value(std::string_view text) {
  switch (stage_) {
    case Stage::key:
      key_end_ = key_.after_key(text);
      if (key_end_ == npos) return std::nullopt;
      pos_ = key_end_;
      stage_ = Stage::colon;
      [[fallthrough]];
    case Stage::colon:
      pos_ = skip_blanks(text, pos_);
      if (pos_ >= text.size()) return std::nullopt;
      if (text[pos_] != ':') {
        stage_ = Stage::absent;
        return std::nullopt;
      }
      ++pos_;
      stage_ = Stage::quote;
      [[fallthrough]];
    case Stage::quote:
      pos_ = skip_blanks(text, pos_);
      if (pos_ >= text.size()) return std::nullopt;
      if (text[pos_] != '"') {
        stage_ = Stage::absent;
        return std::nullopt;
      }
      start_ = ++pos_;
      stage_ = Stage::value;
      [[fallthrough]];
    case Stage::value:
      for (; pos_ < text.size(); ++pos_) {
        const char c = text[pos_];
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          stage_ = Stage::closed;
          return text.substr(start_, pos_ - start_);
        }
      }
      return std::nullopt;
    case Stage::closed:
      return text.substr(start_, pos_ - start_);
    case Stage::absent:
      return std::nullopt;
  }
  return std::nullopt;
}

ArgumentTextScan::ArgumentTextScan()
    : fields_{StringFieldScan("action"),      StringFieldScan("path_ref"),  StringFieldScan("path"),
              StringFieldScan("write_id"),    StringFieldScan("content"),   StringFieldScan("name"),
              StringFieldScan("target_name"), StringFieldScan("fork_name"), StringFieldScan("skill")},
      sequence_key_("sequence"),
      content_key_("content") {}  // fields_ in the order of PreviewKey

void ArgumentTextScan::reset() { *this = ArgumentTextScan(); }

void ArgumentTextScan::sync(std::string_view text) {
  const std::size_t kept = std::min(kTail, synced_);
  if (text.size() < synced_ || text.substr(synced_ - kept, kept) != std::string_view(tail_.data(), kept)) reset();
  synced_ = text.size();
  const std::size_t keep = std::min(kTail, text.size());
  std::copy_n(text.data() + text.size() - keep, keep, tail_.data());
}

void ArgumentTextScan::walk(std::string_view text) {
  for (std::size_t i = walked_; i < text.size(); ++i) {
    // Only quotes, backslashes and braces change the walks, unless a byte is escaped.
    if (!whole_.escaped && !from_brace_.escaped) {
      while (i < text.size() && !is_walk_byte(text[i])) ++i;
      if (i == text.size()) break;
    }
    const char c = text[i];
    const bool was_in_string = whole_.in_string;
    whole_.step(c);
    if (was_in_string && !whole_.in_string && first_string_close_ == npos) first_string_close_ = i;
    if (first_open_ == npos) {
      if (c != '{') continue;
      first_open_ = i;
    }
    from_brace_.step(c);
    if (c == '}') {
      last_close_ = i;
      balanced_at_last_close_ = !from_brace_.failed && !from_brace_.in_string && from_brace_.depth == 0;
    }
  }
  walked_ = text.size();
}

std::size_t ArgumentTextScan::lead(std::string_view text) {
  if (lead_) return *lead_;
  const std::size_t at = text.size() - trim_start(text).size();
  // Settled once the scalar there can no longer change with more bytes.
  if (at + 4 <= text.size()) lead_ = at;
  return at;
}

std::optional<LenientArguments> ArgumentTextScan::lenient(std::string_view text) {
  sync(text);
  walk(text);

  // The whole text; `{}` is the arguments of a tool that takes none.
  if (const auto depth = whole_.result(); depth && *depth == 0 && braces_at_both_ends(text)) {
    if (auto object = parse_json_object_text(text)) return LenientArguments{.object = std::move(*object)};
  }

  // The trimmed text `t` starts at `lead`; it is empty when nothing but white space came.
  const std::size_t at = lead(text);
  if (at >= text.size()) return std::nullopt;

  // One JSON string holding JSON: `t` is exactly that string, which ends at the first
  // unescaped quote after its opening one.
  if (text[at] == '"' && first_string_close_ != npos && first_string_close_ > at &&
      trim_end(text.substr(first_string_close_ + 1)).empty()) {
    Result<Json> decoded = parse_json_lenient(text.substr(at, first_string_close_ + 1 - at));
    if (decoded && decoded->is_string()) {
      if (auto object = whole_object(decoded->get_ref<const std::string&>())) {
        return LenientArguments{.object = std::move(*object)};
      }
    }
  }

  // The slice from the first '{' to the last '}' (white space holds neither).
  if (first_open_ != npos && last_close_ != npos && last_close_ > first_open_ && balanced_at_last_close_) {
    if (auto object = parse_nonempty_json_object(text.substr(first_open_, last_close_ + 1 - first_open_))) {
      return LenientArguments{.object = std::move(*object)};
    }
  }
  return repair_cut_off_write(text);
}

std::optional<std::string_view> ArgumentTextScan::field_from_first_brace(std::string_view text, PreviewKey key) {
  StringFieldScan& field = fields_[static_cast<std::size_t>(key)];
  auto value = field.value(text);
  if (field.key_start() == npos || field.key_start() >= first_open_) return value;
  // The first occurrence lies before the first '{': the text from there is read afresh.
  StringFieldScan fresh(field.key());
  return fresh.value(text.substr(first_open_));
}

std::optional<LenientArguments> ArgumentTextScan::repair_cut_off_write(std::string_view text) {
  if (first_open_ == npos) return std::nullopt;
  // Also fails while the text ends inside a string, the usual streaming case.
  const auto depth = from_brace_.result();
  if (!depth || *depth == 0) return std::nullopt;
  const auto action = field_from_first_brace(text, PreviewKey::action);
  if (!action || (*action != "write" && *action != "append")) return std::nullopt;
  if (!field_from_first_brace(text, PreviewKey::path) || !field_from_first_brace(text, PreviewKey::content)) {
    return std::nullopt;
  }
  std::string_view u = trim(text.substr(first_open_));
  while (!u.empty() && (is_json_blank(u.back()) || u.back() == ',')) u.remove_suffix(1);
  std::string closed(u);
  closed.append(*depth, '}');
  auto object = parse_nonempty_json_object(closed);
  if (!object) return std::nullopt;
  return LenientArguments{.object = std::move(*object), .repaired = true};
}

std::optional<std::string_view> ArgumentTextScan::string_field(std::string_view text, PreviewKey key) {
  sync(text);
  return fields_[static_cast<std::size_t>(key)].value(text);
}

std::optional<std::uint64_t> ArgumentTextScan::sequence(std::string_view text) {
  sync(text);
  SequenceScan& s = sequence_;
  if (s.stage == SequenceScan::Stage::absent) return std::nullopt;
  if (s.stage == SequenceScan::Stage::colon) {
    const std::size_t after = sequence_key_.after_key(text);
    if (after == npos) return std::nullopt;
    s.pos = skip_blanks(text, std::max(s.pos, after));
    if (s.pos >= text.size()) return std::nullopt;
    if (text[s.pos] != ':') {
      s.stage = SequenceScan::Stage::absent;
      return std::nullopt;
    }
    ++s.pos;
    s.stage = SequenceScan::Stage::digits;
  }
  if (s.stage == SequenceScan::Stage::digits) {
    // Blanks after the colon, then the digits as far as they go.
    if (!s.any) s.pos = skip_blanks(text, s.pos);
    for (; s.pos < text.size(); ++s.pos) {
      const char c = text[s.pos];
      if (c < '0' || c > '9') {
        s.stage = SequenceScan::Stage::done;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (s.value > (UINT64_MAX - digit) / 10) {
        s.stage = SequenceScan::Stage::absent;
        return std::nullopt;
      }
      s.value = s.value * 10 + digit;
      s.any = true;
    }
  }
  if (!s.any) return std::nullopt;
  return s.value;
}

std::optional<ContentSize> ArgumentTextScan::content_size(std::string_view text) {
  sync(text);
  ContentScan& s = content_;
  switch (s.stage) {
    case ContentScan::Stage::colon: {
      const std::size_t after = content_key_.after_key(text);
      if (after == npos) return std::nullopt;
      const std::size_t colon = text.find(':', std::max(s.pos, after));
      if (colon == npos) {
        s.pos = text.size();
        return std::nullopt;
      }
      s.pos = colon + 1;
      s.stage = ContentScan::Stage::quote;
      [[fallthrough]];
    }
    case ContentScan::Stage::quote:
      s.pos = skip_blanks(text, s.pos);
      if (s.pos >= text.size()) return ContentSize{};
      if (text[s.pos] != '"') {
        s.stage = ContentScan::Stage::absent;
        return std::nullopt;
      }
      s.start = ++s.pos;
      s.stage = ContentScan::Stage::counting;
      [[fallthrough]];
    case ContentScan::Stage::counting: {
      // Characters whose bytes cannot change with more text are counted for good; the last
      // few bytes are counted for this call only (a character may still be incomplete).
      while (s.pos + 5 <= text.size()) {
        if (text[s.pos] == '"') {
          s.stage = ContentScan::Stage::closed;
          return ContentSize{s.chars, s.pos - s.start};
        }
        content_char(text, s.pos);
        ++s.chars;
      }
      std::size_t i = s.pos;
      std::uint64_t chars = s.chars;
      while (i < text.size() && text[i] != '"') {
        content_char(text, i);
        ++chars;
      }
      return ContentSize{chars, i - s.start};
    }
    case ContentScan::Stage::closed:
      return ContentSize{s.chars, s.pos - s.start};
    case ContentScan::Stage::absent:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halvet
