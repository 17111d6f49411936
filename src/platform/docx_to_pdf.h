#pragma once
// DOCX to PDF conversion through LibreOffice headless (`soffice --convert-to pdf`). The
// converter keeps one private LibreOffice profile warm in the per-user temporary folder and
// hands it to one conversion at a time; each conversion works in a private folder of its
// own there, removed on every path, and its process group is killed on the time limit or a
// stop request.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet::platform {

inline constexpr std::string_view kDocxEncryptedError = "file is encrypted/password-protected and cannot be converted";
inline constexpr std::string_view kSofficeMissingError = "I/O error: LibreOffice (soffice) is not installed";

class DocxToPdfConverter {
 public:
  virtual ~DocxToPdfConverter() = default;
  // The PDF's bytes, or one of the texts "unsupported file format: …", "I/O error: …",
  // "render error: …", kDocxEncryptedError or "E_REQUEST_CANCELLED".
  virtual Result<std::string> convert(std::string_view docx, std::stop_token stop) = 0;
};

struct LibreOfficeOptions {
  // The program to run; absent: "soffice" found on the host command search path.
  std::optional<std::filesystem::path> program;
  // The search path for "soffice" when `program` is absent; absent: the host command PATH.
  std::optional<std::string> search_path;
  // Holds the profile and the work folders; absent: "libreoffice" in user_temp_dir().
  std::optional<std::filesystem::path> root;
  std::chrono::milliseconds timeout{120'000};
};

class LibreOfficeConverter final : public DocxToPdfConverter {
 public:
  explicit LibreOfficeConverter(LibreOfficeOptions options = {});
  Result<std::string> convert(std::string_view docx, std::stop_token stop) override;

 private:
  LibreOfficeOptions options_;
};

// The input checks every conversion makes before anything runs: kDocxEncryptedError for a
// compound file (D0 CF 11 E0), "unsupported file format: …" for bytes that are not a ZIP.
Status check_docx_bytes(std::string_view docx);

// The folder of the LibreOffice profile under `root`: made (0700) by the first conversion
// and reused by every later one.
std::filesystem::path libreoffice_profile_dir(const std::filesystem::path& root);

// Converts with a LibreOfficeConverter of the default options, within `timeout`.
Result<std::string> convert_docx_to_pdf(std::string_view docx, std::stop_token stop,
                                        std::chrono::milliseconds timeout = LibreOfficeOptions{}.timeout);

}  // namespace halvet::platform
