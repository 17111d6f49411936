/*
 * Verifies data against a detached minisign signature and reads the version its signed comment
 * states. The key text is first parsed into a key id and an Ed25519 key; verification then checks
 * the signature over the data and the one over the trusted comment, and returns that comment only
 * if both hold. The version lookup does no checking of its own, so it should be given the comment
 * that verification returned.
 */
#include "app/app_updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "infra/crypto.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kSignatureFailure = "signature verification failed: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

std::unexpected<std::string> signature_failure(std::string_view reason) { return fail(concat(kSignatureFailure, reason)); }

bool sodium_ready() {
  // The static runs the initialisation once, even with several threads. sodium_init answers 0, or
  // 1 if it was already done, and -1 on failure, hence the test for >= 0.
  static const int rc = sodium_init();
  return rc >= 0;
}

// The lines of a key or signature file; a carriage return before a line feed is dropped.
std::vector<std::string_view> file_lines(std::string_view text) { return text_lines(text); }

// The record is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The length check must
// come before the two copies, which read up to byte 42.
Result<MinisignPublicKey> key_from_record(std::string_view record_base64) {
  auto record = base64_decode(trim(record_base64));
  if (!record) return fail("invalid minisign public key: the key line is not Base64");
  if (record->size() != 42) return fail("invalid minisign public key: the key record is not 42 bytes");
  if (!record->starts_with("Ed")) return fail("invalid minisign public key: the algorithm is not Ed");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> key_from_file_text(std::string_view text) {
  const auto lines = file_lines(text);
  // The first line is a free comment and the second holds the key; further lines are ignored.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("invalid minisign public key: no untrusted comment line");
  }
  return key_from_record(lines[1]);
}

}  // namespace

// Accepts three forms: the key file as plain text, the Base64 of that whole file, or the bare key
// line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const std::string_view text = trim(base64_file);
  if (text.empty()) return fail("invalid minisign public key: empty");
  if (text.starts_with("untrusted comment:")) return key_from_file_text(text);
  auto file = base64_decode(text);
  if (!file) return fail("invalid minisign public key: not Base64");
  if (file->size() == 42) return key_from_record(text);
  return key_from_file_text(*file);
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return signature_failure("the cryptography library did not start");
  auto file = base64_decode(trim(signature_base64));
  if (!file) return signature_failure("the signature is not Base64");
  const auto lines = file_lines(*file);
  if (lines.size() < 4) return signature_failure("the signature file has fewer than four lines");
  if (!lines[0].starts_with("untrusted comment:")) return signature_failure("no untrusted comment line");
  auto record = base64_decode(trim(lines[1]));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the offsets 2 and 10 below rely
  // on this.
  if (!record || record->size() != 74) return signature_failure("the signature line is not a 74-byte record");
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return signature_failure("no trusted comment line");
  // A view into `file`, so it is copied on return. It is not trimmed, because the global signature
  // covers its exact bytes.
  const std::string_view trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return signature_failure("the global signature is not 64 bytes");

  const std::string_view algorithm = std::string_view(*record).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return signature_failure("unknown signature algorithm");
  // Comparing the ids only gives a clearer message for a wrong key; the proof is the signature
  // check below.
  if (std::memcmp(record->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return signature_failure("the signature was made with another key (key id mismatch)");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(record->data() + 10);

  int rc = 0;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself, so the wrong branch
  // would reject a valid signature. The null key of length 0 makes the hash unkeyed.
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return signature_failure("the archive does not match its signature");

  // The global signature covers the data signature and the trusted comment, so the
  // comment cannot be changed without the key.
  std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  // The signed text is the 64 signature bytes followed by the comment without its "trusted
  // comment: " prefix.
  signed_comment += trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return signature_failure("the trusted comment does not match its signature");
  }
  return std::string(trusted_comment);
}

// Goes through the parts between spaces and tabs and takes the first that starts with "version:",
// less one leading "v". So "timestamp:1 version:v1.2.3" gives "1.2.3", while "version:" alone
// gives an empty string, not nullopt.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment) {
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // With no separator left the search gives npos, which min turns into the end of the text; `at`
    // then passes the end and the loop stops.
    const std::size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    std::string_view pair = trusted_comment.substr(at, end - at);
    if (pair.starts_with("version:")) {
      pair.remove_prefix(8);
      if (pair.starts_with('v')) pair.remove_prefix(1);
      return std::string(pair);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace halvet
