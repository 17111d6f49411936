/*
 * Holds the content of one bundle file and renders it by kind. Each factory sets kind_ and fills
 * just one of the text, the owned value or the borrowed pointer; json() prefers the pointer, so
 * bytes() need not know who owns the value.
 */
#include "tools/results/bundle_payload.h"

#include <utility>

namespace halvet {

BundlePayload BundlePayload::of_text(std::string text) {
  BundlePayload out;
  out.kind_ = Kind::text;
  out.text_ = std::move(text);
  return out;
}

BundlePayload BundlePayload::of_json(Json value) {
  BundlePayload out;
  out.kind_ = Kind::json;
  out.owned_ = std::move(value);
  return out;
}

BundlePayload BundlePayload::of_json_ref(const Json& value) {
  BundlePayload out;
  out.kind_ = Kind::json;
  out.borrowed_ = &value;
  return out;
}

BundlePayload BundlePayload::of_rows_ref(const Json& rows) {
  BundlePayload out;
  out.kind_ = Kind::rows;
  out.borrowed_ = &rows;
  return out;
}

std::string ndjson_lines(const Json& rows) {
  std::string out;
  if (!rows.is_array()) return out;
  bool first = true;
  for (const Json& row : rows) {
    // The separator goes before each row but the first, so [1,2] gives "1\n2" with no final line
    // feed.
    if (!first) out += '\n';
    first = false;
    append_json_text(out, row);
  }
  return out;
}

std::string BundlePayload::bytes() const {
  switch (kind_) {
    case Kind::text:
      return text_;
    case Kind::json:
      return to_json_pretty(json());
    case Kind::rows:
      break;
  }
  return ndjson_lines(json());
}

std::string BundlePayload::take_bytes() && {
  // The move empties the payload of its text, which is why this overload needs an rvalue.
  if (kind_ == Kind::text) return std::move(text_);
  return bytes();
}

}  // namespace halvet
