/*
 * Turns embeddings from JSON numbers into float vectors, compares them, and converts them to and
 * from a fixed byte form; it also reads model list entries. The functions share no state, and
 * unusable input comes back as an error or an empty optional.
 */
#include "infra/llm/embedding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace halvet {
namespace {

// Round-to-nearest narrowing without the undefined out-of-range cast: values from the
// midpoint between the largest float and 2^128 upwards become infinity.
float narrow(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104, so the midpoint to 2^128 is 2^128 - 2^103.
  const double overflow_at = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  const double magnitude = std::fabs(value);
  if (magnitude >= overflow_at)
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  // Between the largest float and that midpoint the nearest float is the largest one. NaN fails
  // both comparisons and goes through the plain cast.
  if (magnitude > kLargest) return static_cast<float>(std::copysign(kLargest, value));
  return static_cast<float>(value);
}

}  // namespace

Result<std::vector<float>> parse_embedding_vector(const nlohmann::json& values) {
  return parse_embedding_vector(values, kNonNumericEmbeddingError);
}

Result<std::vector<float>> parse_embedding_vector(const nlohmann::json& values, std::string_view non_numeric_error) {
  if (!values.is_array()) return fail(std::string(non_numeric_error));
  std::vector<float> out;
  out.reserve(values.size());
  for (const auto& element : values) {
    // Integers and floating-point numbers pass; null, booleans and numeric strings such as "1.5"
    // do not.
    if (!element.is_number()) return fail(std::string(non_numeric_error));
    out.push_back(narrow(element.get<double>()));
  }
  return out;
}

std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  float dot = 0.0f;
  float norm_a = 0.0f;
  float norm_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
  // Keeps near-zero vectors from being divided by: {0.0001, 0} has a sum of squares of about 1e-8,
  // below epsilon at about 1.2e-7.
  if (norm_a <= kEpsilon || norm_b <= kEpsilon) return std::nullopt;
  // Two separate roots, because the product of two large sums of squares could overflow float
  // where the product of their roots does not.
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

std::string f32_vec_to_blob(const std::vector<float>& vector) {
  std::string blob(vector.size() * 4, '\0');
  // On a little-endian machine the memory layout already is the stored form. The empty check
  // avoids giving memcpy a possibly null pointer.
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(blob.data(), vector.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
      // Lowest byte first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
      for (int byte = 0; byte < 4; ++byte) blob[4 * i + byte] = static_cast<char>((bits >> (8 * byte)) & 0xFFu);
    }
  }
  return blob;
}

std::optional<std::vector<float>> blob_to_f32_vec(std::string_view blob) {
  if (blob.size() % 4 != 0) return std::nullopt;
  std::vector<float> vector(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!blob.empty()) std::memcpy(vector.data(), blob.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      std::uint32_t bits = 0;
      // The step through unsigned char prevents sign extension; a byte 0x80 held in a signed char
      // would otherwise set all the higher bits.
      for (int byte = 0; byte < 4; ++byte)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[4 * i + byte])) << (8 * byte);
      vector[i] = std::bit_cast<float>(bits);
    }
  }
  return vector;
}

std::optional<ModelListEntry> parse_model_list_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  ModelListEntry out{id->get<std::string>(), std::nullopt};
  // A missing or non-string owner leaves the field empty and does not reject the entry.
  if (auto owner = entry.find("owned_by"); owner != entry.end() && owner->is_string())
    out.owned_by = owner->get<std::string>();
  return out;
}

}  // namespace halvet
