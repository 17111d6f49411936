#include "infra/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The algorithm fetched once: the implicit fetch of EVP_sha256() in every init costs a
// provider lookup per file, which shows when thousands of small files are hashed.
const EVP_MD* file_hash_sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

int file_hash_open_read(const std::filesystem::path& path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The digest of everything left to read on `fd`.
Result<std::string> file_hash_digest_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), file_hash_sha256_md(), nullptr) != 1) {
    return fail("SHA-256 initialisation failed");
  }
  // One block per thread that hashes, made at its first file: a thread-local array would sit
  // in the static TLS block that every thread of the program zeroes when it starts.
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kBlockSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));  // a folder fails here with EISDIR
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
      return fail("SHA-256 update failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return fail("SHA-256 finalisation failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = file_hash_open_read(path, 0);
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd closer(fd);
  return file_hash_digest_fd(fd);
}

std::optional<RegularFileDigest> regular_file_sha256(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open and O_NOCTTY a terminal from becoming
  // ours; neither changes anything for a regular file.
  const int fd = file_hash_open_read(path, O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd < 0) {
    // Not openable: still listed with its size when it is a regular file.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return RegularFileDigest{static_cast<std::uint64_t>(info.st_size), {}};
  }
  UniqueFd closer(fd);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  RegularFileDigest out{static_cast<std::uint64_t>(info.st_size), {}};
  if (Result<std::string> digest = file_hash_digest_fd(fd)) out.sha256_hex = std::move(*digest);
  return out;
}

std::string short_sha256_hex(std::string_view bytes) { return session_id_hash(bytes); }

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

}  // namespace halvet
