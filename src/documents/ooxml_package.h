#pragma once
// An Office Open XML package (xlsx, docx, pptx): a zip archive whose parts are typed by
// "[Content_Types].xml". Limits are checked on the bytes actually inflated, never on what
// the archive's headers claim: 512 MiB per part, 2 GiB per package, 50,000 entries.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "infra/result.h"

namespace halvet {

// An element's name without its namespace prefix ("w:t" -> "t").
std::string_view local_name(const pugi::xml_node& node);
// The first child element of that local name; an empty node when there is none.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name);

inline constexpr std::uint64_t kOoxmlMaxPartBytes = 512ull << 20;
inline constexpr std::uint64_t kOoxmlMaxPackageBytes = 2ull << 30;
inline constexpr std::uint64_t kOoxmlMaxEntries = 50'000;

// The archive library's error codes that readers tell apart (libzip's ZIP_ER_* values).
enum class OoxmlZipFailure { none, not_an_archive, io, unsupported, password, checksum };
OoxmlZipFailure classify_ooxml_zip_error(int zip_code);

struct OoxmlPart {
  std::string name;          // the entry name, without a leading slash ("ppt/media/image1.png")
  std::string content_type;  // from an Override, else the Default of its extension; may be empty
};

class OoxmlPackage {
 public:
  // Errors: the archive's own text, "too many entries in package", a missing or malformed
  // "[Content_Types].xml" is no error (every part then has an empty type).
  // `zip_code`, when given, receives the archive library's error code of a failure that
  // came from it (0 otherwise), for readers that classify archive failures.
  static Result<OoxmlPackage> open(const std::filesystem::path& path, int* zip_code = nullptr);

  // Every entry that is not a folder, in archive order.
  const std::vector<OoxmlPart>& parts() const;
  bool has_part(std::string_view name) const;
  // The part's bytes. Errors: "part not found: <name>", "part too large: <name>",
  // "package too large", the archive's text.
  // `max_bytes` lowers the part limit for a caller that must hold less (at most the limit).
  Result<std::string> read_part(std::string_view name, int* zip_code = nullptr,
                                std::uint64_t max_bytes = kOoxmlMaxPartBytes) const;

  // The part's bytes piece by piece, for a reader that never holds the whole part: each call
  // fills up to `size` bytes and gives their count, 0 at the end. The limits of read_part
  // are checked on every piece, with its errors.
  using PartSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
  Result<PartSource> stream_part(std::string_view name, std::uint64_t max_bytes = kOoxmlMaxPartBytes) const;

  struct State;

 private:
  explicit OoxmlPackage(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvet
