/*
 * Turns bytes from the source into events by way of a one-byte lookahead: peek() refills the
 * buffer, get() consumes, and next() decides from the coming byte whether text, a tag, or markup
 * to skip follows. Start tags push their name on open_ and end tags must match and pop it, so the
 * stack carries nesting, depth and the check for a missing end. State that outlives one call, such
 * as an unfinished CDATA section or the owed end of a self-closing element, sits in flags that
 * next() looks at first. The names, attributes and text are reused between events, so a caller
 * must copy what it wants to keep.
 */
#include "documents/xml_stream.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kXmlStreamBuffer = 64 * 1024;
// Entity names longer than this are not entities: the text is kept as written.
constexpr std::size_t kXmlEntityMaxName = 10;

bool is_entity_name_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

bool ends_xml_name(int c) {
  return c < 0 || is_xml_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'';
}

}  // namespace

// Names are matched exactly, so "LT" or "#X41" gives none. For "#x41" the digits are "41": code
// goes 0, 4, then 4 * 16 + 1 = 65, which is 'A'.
std::optional<char32_t> xml_reference_value(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t code = 0;
  for (char d : digits) {
    const int v = hex ? hex_digit_value(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
    // The range is tested before each multiplication, so code is at most 0x10FFFF going in and the
    // product stays within 32 bits however many digits follow. The last digit's result is tested
    // after the loop.
    if (v < 0 || code > 0x10FFFF) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
  }
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

XmlStream::XmlStream(Source source) : source_(std::move(source)), buffer_(kXmlStreamBuffer) {}

std::string_view XmlStream::local_name() const {
  const std::size_t colon = name_.find(':');
  return colon == std::string::npos ? std::string_view(name_) : std::string_view(name_).substr(colon + 1);
}

// Compares the full name with its prefix, so a caller must ask for the prefix the document uses.
// Should a name stand twice, the first one wins.
std::string_view XmlStream::attribute(std::string_view qualified) const {
  for (const auto& [key, value] : attributes_) {
    if (key == qualified) return value;
  }
  return {};
}

std::unexpected<std::string> XmlStream::malformed(std::string_view what) const {
  // A failing source explains the end of the input better than the parse does.
  return fail(source_error_.empty() ? concat("XML error: ", what) : source_error_);
}

// Looks at the next byte without taking it, calling the source only once the buffer is used up.
// The end and a source error both give -1 and set eof_, after which the source is not called
// again; source_error_ tells the two apart.
int XmlStream::peek() {
  if (at_ == size_) {
    if (eof_) return -1;
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got || *got == 0) {
      if (!got) source_error_ = std::move(got.error());
      eof_ = true;
      return -1;
    }
    at_ = 0;
    size_ = *got;
  }
  // Through unsigned char, byte 0xFF reads as 255 and cannot be taken for the -1 that means the
  // end.
  return static_cast<unsigned char>(buffer_[at_]);
}

int XmlStream::get() {
  const int c = peek();
  if (c >= 0) ++at_;
  return c;
}

// The caller has already consumed `first`, so it is passed in. A delimiter or the end of input
// there means an empty name and is an error; the delimiter after the name stays unread for the
// caller.
Status XmlStream::read_name(int first, std::string& out) {
  out.clear();
  if (ends_xml_name(first)) return malformed("malformed name");
  out += static_cast<char>(first);
  // The buffered part of the name is taken in one append.
  while (!ends_xml_name(peek())) {
    std::size_t end = at_ + 1;  // peek() found a name character at at_
    while (end < size_ && !ends_xml_name(static_cast<unsigned char>(buffer_[end]))) ++end;
    out.append(buffer_.data() + at_, end - at_);
    at_ = end;
  }
  return {};
}

// Called with the '&' already consumed. The stream cannot step back, so whatever was read is
// written out again when it proves to be no reference: "&foo;" stays "&foo;" and "a & b" keeps its
// ampersand.
Status XmlStream::read_entity(std::string& out) {
  std::string name;
  while (name.size() <= kXmlEntityMaxName) {
    const int c = peek();
    if (!is_entity_name_char(c)) break;
    name += static_cast<char>(get());
  }
  if (peek() != ';') {
    out += '&';
    out += name;
    return {};
  }
  get();
  const std::optional<char32_t> value = xml_reference_value(name);
  if (!value) {
    out += '&';
    out += name;
    out += ';';
    return {};
  }
  append_utf8(out, *value);
  return {};
}

Status XmlStream::skip_until(std::string_view terminator) {
  std::string tail;
  for (;;) {
    const int c = get();
    if (c < 0) return malformed("unterminated markup");
    tail += static_cast<char>(c);
    // tail is a sliding window of the last bytes, as long as the terminator. For "--->" it goes
    // "-", "--", "---", then "-->", so an extra dash before the end does not hide the match.
    if (tail.size() > terminator.size()) tail.erase(0, 1);
    if (tail == terminator) return {};
  }
}

// A '>' ends the declaration only outside quotes and outside the bracketed subset. In `<!DOCTYPE a
// [<!ENTITY b "c">]>` the first '>' falls at depth 1 and is passed over.
Status XmlStream::skip_doctype() {
  int depth = 0;
  int quote = 0;
  for (;;) {
    const int c = get();
    if (c < 0) return malformed("unterminated DOCTYPE");
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return {};
    }
  }
}

Result<XmlStream::Event> XmlStream::read_end_tag() {
  // Read into name_ itself: it is the end's name, and an error ends the read.
  if (Status named = read_name(get(), name_); !named) return fail(std::move(named.error()));
  while (is_xml_space(peek())) get();
  if (get() != '>') return malformed("malformed end tag");
  if (open_.empty() || open_.back() != name_) return malformed("mismatched end tag </" + name_ + ">");
  open_.pop_back();
  return Event::end;
}

// `first` is the byte after '<', already consumed. The name goes on open_ only when the whole tag
// has been read, also for a self-closing one, because next() takes the name of the owed end from
// there.
Result<XmlStream::Event> XmlStream::read_start_tag(int first) {
  if (open_.size() >= kMaxDepth) return malformed("elements nested deeper than " + std::to_string(kMaxDepth));
  if (Status named = read_name(first, name_); !named) return fail(std::move(named.error()));
  attributes_.clear();
  for (;;) {
    while (is_xml_space(peek())) get();
    const int c = get();
    if (c < 0) return malformed("unterminated start tag");
    if (c == '>') break;
    if (c == '/') {
      if (get() != '>') return malformed("malformed empty element");
      pending_end_ = true;
      break;
    }
    std::string key, value;
    if (Status named = read_name(c, key); !named) return fail(std::move(named.error()));
    while (is_xml_space(peek())) get();
    if (get() != '=') return malformed("attribute without a value");
    while (is_xml_space(peek())) get();
    const int quote = get();
    if (quote != '"' && quote != '\'') return malformed("unquoted attribute value");
    for (;;) {
      // A buffered run of plain characters is taken in one append.
      std::size_t plain = at_;
      // The run stops at the bytes that need handling or at the buffer's end. In the latter case
      // get() below refills, and an ordinary byte it returns is appended by the last branch.
      while (plain < size_) {
        const char ch = buffer_[plain];
        if (ch == quote || ch == '<' || ch == '&' || is_xml_space(ch)) break;
        ++plain;
      }
      if (plain != at_) value.append(buffer_.data() + at_, plain - at_);
      at_ = plain;
      const int v = get();
      if (v < 0) return malformed("unterminated attribute value");
      if (v == quote) break;
      if (v == '<') return malformed("'<' in an attribute value");
      if (v == '&') {
        if (Status decoded = read_entity(value); !decoded) return fail(std::move(decoded.error()));
      } else if (is_xml_space(v)) {
        // Line ends and tabs in a value read as spaces, a CR LF pair as one.
        if (v == '\r' && peek() == '\n') get();
        value += ' ';
      } else {
        value += static_cast<char>(v);
      }
    }
    // The value is parsed in full even when it is dropped, since the reader must get past it to
    // find the end of the tag.
    if (attributes_.size() < kMaxAttributes) attributes_.emplace_back(std::move(key), std::move(value));
  }
  open_.push_back(name_);
  return Event::start;
}

Result<XmlStream::Event> XmlStream::next() {
  if (pending_end_) {
    pending_end_ = false;
    name_ = std::move(open_.back());
    open_.pop_back();
    return Event::end;
  }
  text_.clear();
  for (;;) {
    // The flag lasts between calls, so a section longer than one piece resumes here. The local
    // bracket count loses nothing by it: the return inside the loop comes only after the count was
    // written out and reset.
    if (in_cdata_) {
      std::size_t brackets = 0;
      for (;;) {
        const int c = get();
        if (c < 0) return malformed("unterminated CDATA section");
        if (c == ']') {
          ++brackets;
          continue;
        }
        // The last two brackets belong to the terminator and any before them are text: "a]]]>"
        // gives brackets = 3 and the text "a]".
        if (c == '>' && brackets >= 2) {
          text_.append(brackets - 2, ']');
          in_cdata_ = false;
          break;
        }
        text_.append(brackets, ']');
        brackets = 0;
        text_ += static_cast<char>(c);
        if (text_.size() >= kTextPiece) return Event::text;
      }
      continue;
    }
    if (at_ != size_ && !open_.empty()) {
      // A buffered run of text without markup, references or carriage returns is taken in
      // one append, up to the end of the piece.
      const std::size_t stop = at_ + std::min(kTextPiece - text_.size(), size_ - at_);
      std::size_t plain = at_;
      while (plain < stop && buffer_[plain] != '<' && buffer_[plain] != '&' && buffer_[plain] != '\r') ++plain;
      if (plain != at_) {
        text_.append(buffer_.data() + at_, plain - at_);
        at_ = plain;
        if (text_.size() >= kTextPiece) return Event::text;
      }
    }
    const int c = peek();
    if (c < 0) {
      // A source failure comes before text already gathered, so a cut-off input is not passed on
      // as text. At a plain end the text goes out first, and the next call reports any element
      // still open.
      if (!source_error_.empty()) return fail(source_error_);
      if (!text_.empty()) return Event::text;
      if (!open_.empty()) return malformed("unexpected end of document inside <" + open_.back() + ">");
      return Event::done;
    }
    if (c == '<') {
      // The '<' was only peeked at, so it is still there for the next call. A comment or CDATA
      // section inside text therefore splits it into several text events, which a caller must
      // join.
      if (!text_.empty()) return Event::text;
      begun_ = true;
      get();
      const int kind = get();
      if (kind == '/') return read_end_tag();
      if (kind == '?') {
        if (Status skipped = skip_until("?>"); !skipped) return fail(std::move(skipped.error()));
        continue;
      }
      if (kind == '!') {
        std::string head;
        while (head.size() < 7 && peek() >= 0 && peek() != '>' && head != "--") head += static_cast<char>(get());
        if (head.starts_with("--")) {
          if (Status skipped = skip_until("-->"); !skipped) return fail(std::move(skipped.error()));
        } else if (head == "[CDATA[") {
          in_cdata_ = true;
        } else if (head == "DOCTYPE") {
          if (Status skipped = skip_doctype(); !skipped) return fail(std::move(skipped.error()));
        } else {
          return malformed("unknown markup <!" + head);
        }
        continue;
      }
      return read_start_tag(kind);
    }
    get();
    if (open_.empty()) {
      // Outside the root only spaces (and a byte order mark first) may stand.
      if (is_xml_space(c)) continue;
      // Each get() runs only if the byte before it matched. Bytes consumed by a partial match are
      // not put back, which does no harm because that path ends in an error.
      if (!begun_ && c == 0xEF && get() == 0xBB && get() == 0xBF) {
        begun_ = true;
        continue;
      }
      return malformed("text outside the root element");
    }
    if (c == '&') {
      if (Status decoded = read_entity(text_); !decoded) return fail(std::move(decoded.error()));
    } else if (c == '\r') {
      if (peek() == '\n') get();
      text_ += '\n';
    } else {
      text_ += static_cast<char>(c);
    }
    if (text_.size() >= kTextPiece) return Event::text;
  }
}

}  // namespace halvet
