#pragma once
// The content of one file of a follow-up bundle: a text written byte for byte, a JSON value
// written pretty (two spaces, no final line feed), or rows written as NDJSON (compact lines
// joined by "\n", no final line feed). JSON values and rows are owned or borrowed from the
// caller, so a large tool output is written without a copy.
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

class BundlePayload {
 public:
  enum class Kind { text, json, rows };

  static BundlePayload of_text(std::string text);
  static BundlePayload of_json(Json value);
  // The value stays the caller's and must outlive the payload.
  static BundlePayload of_json_ref(const Json& value);
  // An array whose elements are the rows; it stays the caller's.
  static BundlePayload of_rows_ref(const Json& rows);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The JSON value, or the array of rows.
  const Json& json() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  // The bytes of the file; invalid UTF-8 in JSON strings is replaced, never thrown on.
  std::string bytes() const;
  // Moves a text out without copying; other kinds are serialised.
  std::string take_bytes() &&;

 private:
  Kind kind_ = Kind::text;
  std::string text_;
  Json owned_;
  const Json* borrowed_ = nullptr;
};

// Compact lines of the elements of an array (nothing for another value), joined by "\n".
std::string ndjson_lines(const Json& rows);

}  // namespace halvet
