#pragma once
// Hashes, random values, UUIDs and Base64, all through libcrypto.
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

std::string sha256_hex(std::string_view bytes);     // 64 lower-case hex digits
std::string sha256_bytes(std::string_view bytes);   // 32 raw bytes

// First 8 bytes of SHA-256 of the session id, as 16 lower-case hex digits.
std::string session_id_hash(std::string_view session_id);

// Cryptographically secure random bytes; aborts through fatal() if the generator fails.
std::string random_bytes(std::size_t count);
std::string random_hex(std::size_t byte_count);

// Random version-4 UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();

std::string hex_encode(std::string_view bytes);

std::string base64_encode(std::string_view bytes);          // standard alphabet, padded
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict: no white space, correct padding, no stray bits; error "invalid base64".
Result<std::string> base64_decode(std::string_view text);
// The same decoder naming its fault: "Invalid symbol B, offset N.", "Invalid input length:
// N", "Invalid last symbol B, offset N." or "Invalid padding" (B a byte value, N a byte
// offset or the symbol count before the padding).
Result<std::string> base64_decode_described(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);  // padding optional

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace halvet
