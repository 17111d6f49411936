#include "infra/env_file.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/regex.h"

namespace halvet {
namespace {

// The line's text is never put into the error: it usually holds a secret value.
std::unexpected<std::string> line_error(std::size_t index) {
  return fail("Error parsing line: '[redacted]', error at line index: " + std::to_string(index));
}

// Unicode letters and digits (Alphabetic, or a number category), the characters of a
// name written without braces after "$".
bool is_name_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  std::string encoded;
  append_utf8(encoded, c);
  const Result<bool> match = HALVET_REGEX(R"(^[\p{Alphabetic}\p{N}]$)").is_match(encoded);
  return match && *match;
}

// A walk over the scalars of valid UTF-8 text that counts the characters it passes.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return byte_ >= text_.size(); }
  char32_t peek() const {
    std::size_t pos = byte_;
    return next_scalar(text_, pos);
  }
  char32_t take() {
    ++chars_;
    return next_scalar(text_, byte_);
  }
  bool starts_with(char c) const { return !done() && text_[byte_] == c; }
  std::size_t chars() const { return chars_; }
  std::string_view rest() const { return text_.substr(byte_); }
  void skip_whitespace() {
    while (!done() && is_unicode_whitespace(peek())) take();
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t chars_ = 0;
};

// ---- Logical lines ------------------------------------------------------------------------

// Where the scan of a logical line stands at the end of a physical line.
enum class Scan { complete, escape, strong_open, weak_open, weak_open_escape, white_space, comment };

// Runs the scan over `chunk` from `state`. A "#" after white space outside quotes ends the
// line: the result is then `comment` with the byte offset of that "#".
std::pair<Scan, std::size_t> scan_chunk(Scan state, std::string_view chunk) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(chunk, pos);
    switch (state) {
      case Scan::white_space:
        if (c == '#') return {Scan::comment, at};
        state = c == '\\' ? Scan::escape : c == '"' ? Scan::weak_open : c == '\'' ? Scan::strong_open : Scan::complete;
        break;
      case Scan::escape:
        state = Scan::complete;
        break;
      case Scan::complete:
        if (c != '\n' && c != '\r' && is_unicode_whitespace(c)) state = Scan::white_space;
        else if (c == '\\') state = Scan::escape;
        else if (c == '"') state = Scan::weak_open;
        else if (c == '\'') state = Scan::strong_open;
        break;
      case Scan::weak_open:
        if (c == '\\') state = Scan::weak_open_escape;
        else if (c == '"') state = Scan::complete;
        break;
      case Scan::weak_open_escape:
        state = Scan::weak_open;
        break;
      case Scan::strong_open:
        if (c == '\'') state = Scan::complete;
        break;
      case Scan::comment:
        break;  // not reached: a comment returns at once
    }
  }
  return {state, pos};
}

// Hands out logical lines: physical lines joined while a quote is open, comments cut off,
// the line ending removed.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

  // The next logical line; nothing at the end of the file.
  Result<std::optional<std::string>> next() {
    std::string buf;
    Scan state = Scan::complete;
    for (;;) {
      const std::size_t buf_pos = buf.size();
      if (pos_ >= bytes_.size()) {
        if (state == Scan::complete) return std::nullopt;
        // A quote, an escape or trailing white space left open at the end of the file.
        return line_error(scalar_count(buf));
      }
      const std::size_t newline = bytes_.find('\n', pos_);
      const std::size_t end = newline == std::string_view::npos ? bytes_.size() : newline + 1;
      const std::string_view physical = bytes_.substr(pos_, end - pos_);
      pos_ = end;
      if (!is_valid_utf8(physical)) return fail("stream did not contain valid UTF-8");
      buf.append(physical);

      if (halvet::starts_with(trim_start(buf), "#")) return std::string();
      const auto [scanned, at] = scan_chunk(state, std::string_view(buf).substr(buf_pos));
      state = scanned;
      if (state == Scan::complete) {
        if (buf.ends_with('\n')) {
          buf.pop_back();
          if (buf.ends_with('\r')) buf.pop_back();
        }
        return buf;
      }
      if (state == Scan::comment) {
        buf.resize(buf_pos + at);
        return buf;
      }
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// ---- One definition -----------------------------------------------------------------------

std::string lookup(const std::string& name) { return env_get(name).value_or(""); }

std::mutex& env_file_names_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& env_file_names() {
  static std::set<std::string> names;
  return names;
}

// The value part of a definition; error positions count characters of `input`.
Result<std::string> parse_value(std::string_view input) {
  enum class Sub { none, bare, braced };
  bool strong_quote = false;
  bool weak_quote = false;
  bool escaped = false;
  bool expecting_end = false;
  Sub sub = Sub::none;
  std::string name;
  std::string out;

  Cursor cur(input);
  while (!cur.done()) {
    const std::size_t index = cur.chars();
    const char32_t c = cur.take();
    if (expecting_end) {
      if (c == ' ' || c == '\t') continue;
      if (c == '#') break;
      return line_error(index);
    }
    if (escaped) {
      switch (c) {
        case '\\':
        case '\'':
        case '"':
        case '$':
        case ' ':
          out.push_back(static_cast<char>(c));
          break;
        case 'n':
          out.push_back('\n');
          break;
        default:
          return line_error(index);
      }
      escaped = false;
      continue;
    }
    if (strong_quote) {
      if (c == '\'') strong_quote = false;
      else append_utf8(out, c);
      continue;
    }
    if (sub == Sub::braced) {
      if (c == '}') {
        out.append(lookup(name));
        name.clear();
        sub = Sub::none;
      } else {
        append_utf8(name, c);
      }
      continue;
    }
    if (sub == Sub::bare) {
      if (is_name_char(c)) {
        append_utf8(name, c);
        continue;
      }
      if (c == '{' && name.empty()) {
        sub = Sub::braced;
        continue;
      }
      // The name ends here; the character that ended it is read by the ordinary rules.
      out.append(lookup(name));
      name.clear();
      sub = Sub::none;
    }
    if (c == '$') {
      sub = Sub::bare;
    } else if (weak_quote) {
      if (c == '"') weak_quote = false;
      else if (c == '\\') escaped = true;
      else append_utf8(out, c);
    } else if (c == '\'') {
      strong_quote = true;
    } else if (c == '"') {
      weak_quote = true;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ' ' || c == '\t') {
      expecting_end = true;
    } else {
      append_utf8(out, c);
    }
  }
  if (sub == Sub::braced || strong_quote || weak_quote) {
    const std::size_t length = cur.chars();
    return line_error(length == 0 ? 0 : length - 1);
  }
  if (sub == Sub::bare) out.append(lookup(name));
  return out;
}

struct Definition {
  std::string name;
  std::string value;
};

// Reads a name at the cursor: [A-Za-z_][A-Za-z0-9_.]*.
Result<std::string> parse_name(Cursor& cur) {
  const auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto rest = [&first](char c) { return first(c) || (c >= '0' && c <= '9') || c == '.'; };
  if (cur.done() || !first(cur.rest().front())) return line_error(cur.chars());
  std::string name;
  while (!cur.done() && rest(cur.rest().front())) name.push_back(static_cast<char>(cur.take()));
  return name;
}

// A logical line: a definition, or nothing for a blank or comment line. Errors outside
// the value count characters of the whole line.
Result<std::optional<Definition>> parse_line(std::string_view line) {
  Cursor cur(line);
  cur.skip_whitespace();
  if (cur.done() || cur.starts_with('#')) return std::nullopt;

  Result<std::string> name = parse_name(cur);
  if (!name) return fail(std::move(name.error()));
  cur.skip_whitespace();
  // "export" is a prefix unless "=" follows it, in which case it is the name itself.
  if (*name == "export" && !cur.starts_with('=')) {
    name = parse_name(cur);
    if (!name) return fail(std::move(name.error()));
    cur.skip_whitespace();
  }
  if (!cur.starts_with('=')) return line_error(cur.chars());
  cur.take();
  cur.skip_whitespace();
  if (cur.done() || cur.starts_with('#')) return Definition{std::move(*name), {}};

  Result<std::string> value = parse_value(cur.rest());
  if (!value) return fail(std::move(value.error()));
  return Definition{std::move(*name), std::move(*value)};
}

}  // namespace

Status apply_env_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  LineReader reader(text);
  for (;;) {
    Result<std::optional<std::string>> line = reader.next();
    if (!line) return fail(std::move(line.error()));
    if (!*line) return ok();
    Result<std::optional<Definition>> definition = parse_line(**line);
    if (!definition) return fail(std::move(definition.error()));
    if (!*definition) continue;
    const Definition& d = **definition;
    // The C environment cannot hold a NUL; the value would silently end there.
    if (d.value.find('\0') != std::string::npos) {
      return fail("value of `" + d.name + "` contains a NUL character");
    }
    env_set(d.name, d.value);
    std::lock_guard lock(env_file_names_mutex());
    env_file_names().insert(d.name);
  }
}

std::set<std::string> env_file_set_names() {
  std::lock_guard lock(env_file_names_mutex());
  return env_file_names();
}

bool load_env_file(const std::filesystem::path& path, std::string_view label) {
  Status applied = apply_env_file(path);
  if (applied) return true;
  emit_log_event(kLogWarn, "resource.init",
                 Json{{"status", "env_skip:" + std::string(label)},
                      {"service", "env"},
                      {"error_code", event_error_code(applied.error())}});
  return false;
}

}  // namespace halvet
