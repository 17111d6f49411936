#pragma once
// A forward-only XML reader: one event at a time (an element's start with its attributes,
// its end, a run of text), pulled from a byte source without building a tree, so a reader
// holds one element's worth of the document however large the document is. It decodes the
// five predefined entities and character references; a DOCTYPE is skipped (its entities
// are never expanded), as are comments and processing instructions. Outside the root
// element only spaces may stand.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/result.h"

namespace halvet {

// XML's white space: space, tab, carriage return, line feed.
inline bool is_xml_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character a reference names, given without its "&" and ";": one of the five predefined
// entities, or "#<decimal>" / "#x<hex>" of a Unicode scalar value other than NUL. None for
// any other name.
std::optional<char32_t> xml_reference_value(std::string_view name);

class XmlStream {
 public:
  // Fills the buffer with up to `size` bytes; 0 at the end.
  using Source = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

  enum class Event { start, end, text, done };

  // Elements nested deeper than this end the read with an error.
  static constexpr std::size_t kMaxDepth = 65'536;
  // Attributes of one element past this many are read and dropped.
  static constexpr std::size_t kMaxAttributes = 32;
  // A run of text arrives in pieces of about this size at most.
  static constexpr std::size_t kTextPiece = 64 * 1024;

  explicit XmlStream(Source source);

  // The next event. Errors: the source's, "XML error: <what>" for malformed input.
  // A self-closing element gives its start, then its end.
  Result<Event> next();

  // The start's or end's qualified name, and without its prefix.
  std::string_view name() const { return name_; }
  std::string_view local_name() const;
  // The value of the start's attribute of this qualified name; empty when absent.
  std::string_view attribute(std::string_view qualified) const;
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }
  // The decoded text of a text event (one piece of a run).
  std::string_view text() const { return text_; }
  // Open elements, the one just started included and the one just ended not.
  std::size_t depth() const { return open_.size(); }

 private:
  std::unexpected<std::string> malformed(std::string_view what) const;
  int get();
  int peek();
  Result<Event> read_markup();
  Status skip_until(std::string_view terminator);
  Status skip_doctype();
  Result<Event> read_end_tag();
  Result<Event> read_start_tag(int first);
  Status read_entity(std::string& out);
  Status read_name(int first, std::string& out);

  Source source_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, size_ = 0;
  bool eof_ = false;
  std::string source_error_;
  std::vector<std::string> open_;
  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  bool pending_end_ = false;
  bool in_cdata_ = false;
  bool begun_ = false;  // past the first markup (where a byte order mark may no longer stand)
};

}  // namespace halvet
