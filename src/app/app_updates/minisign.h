#pragma once
// minisign signatures over libsodium's Ed25519: the public key, the .minisig file and the
// check of both its signatures (over the data, and the global one over the signature and
// its trusted comment). Algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 hash.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `base64_file` is the Base64 of the whole public key file ("untrusted comment: ..." line,
// then the Base64 of "Ed", the 8-byte key id and the 32-byte key). Also accepted: the key
// file's text itself, or the bare Base64 line. Error "invalid minisign public key: ...".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// Checks `data` against `signature_base64` (the Base64 of the .minisig text); the trusted
// comment the global signature covers. Every failure is "signature verification failed:
// <reason>".
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                    const MinisignPublicKey& key);

// The value of the "version:" pair of a trusted comment (pairs apart by tabs or spaces, as
// "timestamp:1767000000\tfile:halvet.tar.gz\tversion:1.3.0"), a leading "v" dropped; none
// without one.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace halvet
