#pragma once
// Small readers the model clients share: one embedding vector of an answer, the cosine
// similarity of two vectors, and one entry of an OpenAI-compatible model list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kNonNumericEmbeddingError = "Embedding API returned a non-numeric vector value";

// The elements of a JSON array in order, each read as a double and narrowed to float
// (rounded to nearest; past the float range: infinity of its sign). The first element that is not a number,
// or a value that is not an array, gives kNonNumericEmbeddingError; no partial vector.
Result<std::vector<float>> parse_embedding_vector(const nlohmann::json& values);
// The same with another error text for a non-number.
Result<std::vector<float>> parse_embedding_vector(const nlohmann::json& values, std::string_view non_numeric_error);

// Dot product over the product of the norms, summed in float in one pass. Nothing when the
// lengths differ, a vector is empty, or either sum of squares is at most float epsilon.
std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// The stored form of an embedding: each float as its 4 IEEE 754 bytes, little-endian, in
// order, nothing else (4 x n bytes).
std::string f32_vec_to_blob(const std::vector<float>& vector);
// The inverse; nothing when the length is not a multiple of 4 (an empty blob gives an empty
// vector).
std::optional<std::vector<float>> blob_to_f32_vec(std::string_view blob);

struct ModelListEntry {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const ModelListEntry&) const = default;
};

// `id` must be a JSON string (else nothing); `owned_by` is kept when it is a string. Both
// copied as they are.
std::optional<ModelListEntry> parse_model_list_entry(const nlohmann::json& entry);

}  // namespace halvet
