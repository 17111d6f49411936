#pragma once
// Signs like minisign does, for tests and benchmarks: a fresh Ed25519 key pair with a key
// id, its public key file as Base64, and the Base64 of a .minisig file over some bytes.
// Header-only so the benchmarks can use it too.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "infra/crypto.h"

namespace halvet::testing {

struct MinisignTestKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

inline MinisignTestKey make_minisign_test_key() {
  if (sodium_init() < 0) std::abort();
  MinisignTestKey key;
  randombytes_buf(key.key_id.data(), key.key_id.size());
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  return key;
}

// The Base64 of the public key file, as HALVET_UPDATE_PUBKEY carries it.
inline std::string minisign_public_key_setting(const MinisignTestKey& key) {
  std::string record = "Ed";
  record.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  record.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
  // The key id in upper-case hex, as minisign writes the comment (55 characters).
  std::string id_hex;
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    id_hex += kDigits[*it >> 4];
    id_hex += kDigits[*it & 0x0f];
  }
  const std::string file = "untrusted comment: minisign public key " + id_hex + "\n" + base64_encode(record) + "\n";
  return base64_encode(file);
}

struct MinisignOptions {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the data) or "Ed" (the data itself)
  // The release signing adds the version the archive is ("version:<semantic version>").
  std::string trusted_comment = "timestamp:1767000000\tfile:halvet.tar.gz\tversion:1.3.0";
  // Replaces the trusted comment after signing (a forged comment).
  std::string forged_comment;
  // Key id written into the signature instead of the key's own.
  std::string key_id_override;
};

inline std::string sign_data_like_minisign(const MinisignTestKey& key, std::string_view data,
                                           const MinisignOptions& options = {}) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (options.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         key.secret_key.data());
  }
  std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_input += options.trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), key.secret_key.data());

  std::string record = options.prehashed ? "ED" : "Ed";
  if (options.key_id_override.empty()) {
    record.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  } else {
    record += options.key_id_override;
  }
  record.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  const std::string comment = options.forged_comment.empty() ? options.trusted_comment : options.forged_comment;
  const std::string file = "untrusted comment: signature from minisign secret key\n" + base64_encode(record) +
                           "\ntrusted comment: " + comment + "\n" +
                           base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
                           "\n";
  return base64_encode(file);
}

}  // namespace halvet::testing
