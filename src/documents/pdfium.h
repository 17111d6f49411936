#pragma once
// The PDFium engine, loaded at run time and bound once per process. The search, afresh on
// every call until one binding succeeds: HALVET_PDFIUM_LIBRARY_PATH, PDFIUM_LIBRARY_PATH
// (files); HALVET_PDFIUM_LIB_DIR, PDFIUM_LIB_DIR (folders holding libpdfium.so); six
// folders under the executable's folder and under its "../Resources" (itself, lib, pdfium,
// pdfium/lib, resources/pdfium, resources/pdfium/lib); last the system's library search.
// The current folder is never searched: a library dropped where the program happens to
// start would run with the user's rights. The program ships a stand-in on poppler as
// pdfium/libpdfium.so beside itself; a real PDFium build put there, or named by the
// variables, replaces it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/pdfium_abi.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kPdfiumLibraryName = "libpdfium.so";

// The bound library's entry points (a copy is handed to every caller; the library is never
// unloaded).
struct PdfiumEngine {
  FPDF_InitLibrary_fn init_library = nullptr;
  FPDF_LoadCustomDocument_fn load_custom_document = nullptr;
  FPDF_GetLastError_fn get_last_error = nullptr;
  FPDF_GetPageCount_fn get_page_count = nullptr;
  FPDF_LoadPage_fn load_page = nullptr;
  FPDFText_LoadPage_fn text_load_page = nullptr;
  FPDF_GetPageWidthF_fn get_page_width = nullptr;
  FPDF_GetPageHeightF_fn get_page_height = nullptr;
  FPDFText_GetBoundedText_fn text_get_bounded_text = nullptr;
  FPDFText_ClosePage_fn text_close_page = nullptr;
  FPDF_ClosePage_fn close_page = nullptr;
  FPDF_CloseDocument_fn close_document = nullptr;
};

// An ordered list of candidate paths without two equal texts.
struct PdfiumCandidates {
  std::vector<std::filesystem::path> paths;
  std::set<std::string> seen;
};
void push_candidate(PdfiumCandidates& list, const std::filesystem::path& path);
void push_library_dirs(PdfiumCandidates& list, const std::filesystem::path& base);

// Where a binder looks: the environment lookup (unset and empty read alike), the
// executable's folder, and whether the system's library search is tried last.
struct PdfiumSearch {
  std::function<std::optional<std::string>(std::string_view)> env;
  std::optional<std::filesystem::path> exe_dir;
  bool system_search = true;
};

// The process's search: the real environment and the running executable's folder.
PdfiumSearch process_pdfium_search();

// One engine slot: the first successful bind loads the library, runs FPDF_InitLibrary once
// and keeps the handle; later binds return copies without searching.
class PdfiumBinder {
 public:
  explicit PdfiumBinder(PdfiumSearch search) : search_(std::move(search)) {}
  // A copy of the handle, or "pdfium_bind_failed: " and the search's notes joined by "; ".
  Result<PdfiumEngine> bind();

 private:
  PdfiumSearch search_;
  std::mutex lock_;
  std::optional<PdfiumEngine> engine_;
};

// The process-wide slot, and a bind through it.
PdfiumBinder& process_pdfium_binder();
Result<PdfiumEngine> bind_pdfium();

// Held through the document work of one PDFium read: PDFium may not be entered from two
// threads at once.
std::mutex& pdfium_document_mutex();

}  // namespace halvet
