/*
 * Finds the PDFium shared library, loads it and hands out its entry points as function pointers. A
 * binder collects candidate paths from the environment and the executable's folder, tries them in
 * order and keeps the first engine that loads. Later binds return a copy of that engine without
 * searching. The binder's lock covers only the binding; callers that work on documents take the
 * separate document mutex.
 */
#include "documents/pdfium.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "infra/files.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return sanitize_utf8(path.string()); }

// Loads the library and resolves every entry point; the loader's text on failure.
Result<PdfiumEngine> load_pdfium_library(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return fail(std::string(error != nullptr ? error : "cannot load library"));
  }
  PdfiumEngine engine;
  std::string missing;
  // Remembers the first name that is missing and goes on with the rest. A slot may be null in
  // between, but the engine is not returned when a name was missing.
  const auto resolve = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  resolve(engine.init_library, "FPDF_InitLibrary");
  resolve(engine.load_custom_document, "FPDF_LoadCustomDocument");
  resolve(engine.get_last_error, "FPDF_GetLastError");
  resolve(engine.get_page_count, "FPDF_GetPageCount");
  resolve(engine.load_page, "FPDF_LoadPage");
  resolve(engine.text_load_page, "FPDFText_LoadPage");
  resolve(engine.get_page_width, "FPDF_GetPageWidthF");
  resolve(engine.get_page_height, "FPDF_GetPageHeightF");
  resolve(engine.text_get_bounded_text, "FPDFText_GetBoundedText");
  resolve(engine.text_close_page, "FPDFText_ClosePage");
  resolve(engine.close_page, "FPDF_ClosePage");
  resolve(engine.close_document, "FPDF_CloseDocument");
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail("missing entry point " + missing);
  }
  return engine;  // the handle stays open for the life of the process
}

std::optional<std::string> env_value(const PdfiumSearch& search, std::string_view name) {
  if (!search.env) return std::nullopt;
  auto value = search.env(name);
  // An empty variable counts as unset, so it does not add an empty path to the candidates.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// A repeated path keeps its first, higher place in the order. Paths are compared as text, so two
// spellings of one folder are both tried.
void push_candidate(PdfiumCandidates& list, const fs::path& path) {
  if (list.seen.insert(path_text(path)).second) list.paths.push_back(path);
}

// The order of these pushes is the order of the search, with the base folder itself first.
void push_library_dirs(PdfiumCandidates& list, const fs::path& base) {
  push_candidate(list, base);
  push_candidate(list, base / "lib");
  push_candidate(list, base / "pdfium");
  push_candidate(list, base / "pdfium" / "lib");
  push_candidate(list, base / "resources" / "pdfium");
  push_candidate(list, base / "resources" / "pdfium" / "lib");
}

PdfiumSearch process_pdfium_search() {
  PdfiumSearch search;
  search.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, exe_dir stays unset and bind skips the default folders.
  if (!ec) search.exe_dir = exe.parent_path();
  return search;
}

// Tries named files, then named folders, then the default folders and last the system's own
// search. A failure is not stored, so the next call searches again and can succeed once the
// library is in place.
Result<PdfiumEngine> PdfiumBinder::bind() {
  std::lock_guard guard(lock_);
  if (engine_) return *engine_;
  PdfiumCandidates files;
  PdfiumCandidates folders;
  PdfiumCandidates defaults;
  for (std::string_view name : {"HALVET_PDFIUM_LIBRARY_PATH", "PDFIUM_LIBRARY_PATH"}) {
    if (auto value = env_value(search_, name)) push_candidate(files, *value);
  }
  for (std::string_view name : {"HALVET_PDFIUM_LIB_DIR", "PDFIUM_LIB_DIR"}) {
    if (auto value = env_value(search_, name)) push_candidate(folders, *value);
  }
  if (search_.exe_dir) {
    push_library_dirs(defaults, *search_.exe_dir);
    push_library_dirs(defaults, *search_.exe_dir / ".." / "Resources");
  }
  std::vector<std::string> notes;
  std::optional<PdfiumEngine> bound;
  // A missing file is noted for paths set in the environment but not for the default folders,
  // which would fill the error with guesses. A file that exists but fails to load is noted in both
  // cases.
  const auto try_file = [&](const fs::path& file, bool note_missing) {
    if (!path_exists(file)) {
      if (note_missing) notes.push_back(path_text(file) + " missing");
      return;
    }
    auto engine = load_pdfium_library(file.string());
    if (engine) {
      bound = *engine;
    } else {
      notes.push_back(concat(path_text(file), ": ", engine.error()));
    }
  };
  for (const fs::path& file : files.paths) {
    if (!bound) try_file(file, true);
  }
  for (const fs::path& folder : folders.paths) {
    if (!bound) try_file(folder / std::string(kPdfiumLibraryName), true);
  }
  for (const fs::path& folder : defaults.paths) {
    if (!bound) try_file(folder / std::string(kPdfiumLibraryName), false);
  }
  if (!bound && search_.system_search) {
    // A bare name without a slash makes dlopen look in the system's library paths.
    auto engine = load_pdfium_library(std::string(kPdfiumLibraryName));
    if (engine) {
      bound = *engine;
    } else {
      notes.push_back("system library: " + engine.error());
    }
  }
  if (!bound) return fail("pdfium_bind_failed: " + join_texts(notes, "; "));
  // Runs before the engine is stored and, as later calls return early, once per binder; no caller
  // gets an engine that is not initialized.
  bound->init_library();
  engine_ = bound;
  return *engine_;
}

// Created at the first call and shared from then on, so the whole process uses one cached engine.
PdfiumBinder& process_pdfium_binder() {
  static PdfiumBinder binder(process_pdfium_search());
  return binder;
}

Result<PdfiumEngine> bind_pdfium() { return process_pdfium_binder().bind(); }

// PDFium is not thread-safe and its state belongs to the process, so there is one mutex for all
// documents and engines.
std::mutex& pdfium_document_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace halvet
