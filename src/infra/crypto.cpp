#include "infra/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "infra/failure.h"

namespace halvet {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  // Written through a pointer into a buffer of the padded size (cut to what was written),
  // which is several times faster than appending character by character on images of
  // tens of megabytes.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Value of one symbol of the alphabet, or -1.
int symbol_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// padding_required: the text must be padded to a multiple of four; otherwise padding is
// optional but, when present, must still be exactly right. Faults are described as
// "Invalid symbol B, offset N.", "Invalid input length: N" (N symbols before the padding),
// "Invalid last symbol B, offset N." or "Invalid padding", B a byte value and N a byte
// offset, both in decimal.
Result<std::string> decode(std::string_view text, bool url, bool padding_required) {
  static const auto table = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 256; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(symbol_value(static_cast<char>(c), false));
    return values;
  }();
  static const auto url_table = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 256; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(symbol_value(static_cast<char>(c), true));
    return values;
  }();
  const auto& values = url ? url_table : table;
  const auto invalid_symbol = [&](std::size_t offset) {
    return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
                std::to_string(offset) + ".");
  };
  // A character outside the alphabet is named before any fault of the padding.
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (values[static_cast<unsigned char>(text[k])] < 0 && text[k] != '=') return invalid_symbol(k);
  }
  // Padding may only end the text, inside its last group of four.
  std::size_t body_size = text.size();
  while (body_size > 0 && text[body_size - 1] == '=') --body_size;
  const std::size_t last_group = text.empty() ? 0 : (text.size() - 1) / 4 * 4;
  if (body_size < text.size() && body_size < last_group) return invalid_symbol(body_size);
  const std::string_view body = text.substr(0, body_size);

  std::string out;
  out.resize(body.size() / 4 * 3 + 3);
  std::size_t written = 0;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  for (; i + 4 <= body.size(); i += 4) {
    const int a = values[bytes[i]], b = values[bytes[i + 1]], c = values[bytes[i + 2]], d = values[bytes[i + 3]];
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i; k < i + 4; ++k) {
        if (values[bytes[k]] < 0) return invalid_symbol(k);
      }
    }
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[written++] = static_cast<char>(v >> 16);
    out[written++] = static_cast<char>((v >> 8) & 0xff);
    out[written++] = static_cast<char>(v & 0xff);
  }
  for (std::size_t k = i; k < body.size(); ++k) {
    if (values[bytes[k]] < 0) return invalid_symbol(k);
  }
  const std::size_t tail = body.size() - i;
  if (tail == 1) return fail("Invalid input length: " + std::to_string(body.size()));
  const std::size_t pad = text.size() - body_size;
  if (pad > 0 || padding_required) {
    if (text.size() % 4 != 0 || pad != (tail == 0 ? 0 : 4 - tail)) return fail(std::string("Invalid padding"));
  }
  if (tail > 0) {
    std::uint32_t acc = 0;
    for (std::size_t k = i; k < body.size(); ++k) acc = (acc << 6) | static_cast<std::uint32_t>(values[bytes[k]]);
    const int bits = static_cast<int>(tail) * 6;
    const int keep = tail == 2 ? 8 : 16;
    // Leftover bits of the last symbol must be zero, so each text has one decoding.
    if ((acc & ((1u << (bits - keep)) - 1)) != 0) {
      const std::size_t last = body.size() - 1;
      return fail("Invalid last symbol " + std::to_string(bytes[last]) + ", offset " + std::to_string(last) + ".");
    }
    acc >>= bits - keep;
    if (keep == 16) out[written++] = static_cast<char>(acc >> 8);
    out[written++] = static_cast<char>(acc & 0xff);
  }
  out.resize(written);
  return out;
}

Result<std::string> with_plain_fault(Result<std::string> decoded) {
  if (!decoded) return fail("invalid base64");
  return decoded;
}

}  // namespace

std::string sha256_bytes(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    fatal("SHA-256 computation failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_bytes(bytes)); }

std::string session_id_hash(std::string_view session_id) {
  return hex_encode(sha256_bytes(session_id).substr(0, 8));
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      fatal("the system random number generator failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string random_hex(std::size_t byte_count) { return hex_encode(random_bytes(byte_count)); }

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20, 12);
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrlAlphabet, pad); }

Result<std::string> base64_decode(std::string_view text) { return with_plain_fault(decode(text, false, true)); }

Result<std::string> base64_decode_described(std::string_view text) { return decode(text, false, true); }

Result<std::string> base64url_decode(std::string_view text) { return with_plain_fault(decode(text, true, false)); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Lengths are not secret; the content comparison never stops at the first difference.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halvet
