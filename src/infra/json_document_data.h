#pragma once
// What a parsed document holds for the record readers: its value and the keys given more
// than once in its objects. Shared by the parser (json.cpp) and the readers
// (json_records.cpp) only.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

namespace json_detail {

struct RepeatedKey {
  std::string key;
  std::size_t ordinal = 0;  // its first repetition's place among all keys of the text, from 1
  std::string position;     // " at line L column C" just behind that repetition, when asked for
};

// The repeated keys of a document's objects, by the address of the object's member table
// (which stays where it is when the value holding it moves).
using RepeatedKeyTable = std::unordered_map<const Json::object_t*, std::vector<RepeatedKey>>;

}  // namespace json_detail

struct JsonDocument::Data {
  Json value;
  json_detail::RepeatedKeyTable repeated;
  bool positions = false;
  std::string end_position;  // " at line L column C" of the last byte that is not white space
};

struct JsonDocumentAccess {
  using Data = JsonDocument::Data;
  static JsonDocument make(std::shared_ptr<const Data> data) { return JsonDocument(std::move(data)); }
  static const Data& data(const JsonDocument& doc) { return *doc.data_; }
};

}  // namespace halvet
