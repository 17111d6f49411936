#pragma once
// An Office Open XML package (xlsx, docx, pptx): a zip archive whose parts are typed by
// "[Content_Types].xml". Limits are checked on the bytes actually inflated, never on what
// the archive's headers claim: 512 MiB per part, 2 GiB per package, 50,000 entries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

inline constexpr std::uint64_t kOoxmlMaxPartBytes = 512ull << 20;
inline constexpr std::uint64_t kOoxmlMaxPackageBytes = 2ull << 30;
inline constexpr std::uint64_t kOoxmlMaxEntries = 50'000;

struct OoxmlPart {
  std::string name;          // the entry name, without a leading slash ("ppt/media/image1.png")
  std::string content_type;  // from an Override, else the Default of its extension; may be empty
};

class OoxmlPackage {
 public:
  // Errors: the archive's own text, "too many entries in package", a missing or malformed
  // "[Content_Types].xml" is no error (every part then has an empty type).
  static Result<OoxmlPackage> open(const std::filesystem::path& path);

  // Every entry that is not a folder, in archive order.
  const std::vector<OoxmlPart>& parts() const;
  bool has_part(std::string_view name) const;
  // The part's bytes. Errors: "part not found: <name>", "part too large: <name>",
  // "package too large", the archive's text.
  Result<std::string> read_part(std::string_view name) const;

  struct State;

 private:
  explicit OoxmlPackage(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvet
