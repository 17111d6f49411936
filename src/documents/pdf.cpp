/*
 * Extracts the text of a PDF by asking a separately loaded reader module first and a PDFium engine
 * when that gives an error. The module's function pointers are loaded under a mutex and kept, and
 * each text it hands over is copied and then given back to it to free. PDFium reads the file
 * through a callback on an open descriptor, and its work on a document runs under one process-wide
 * lock. Errors travel as text, and the last step joins those of both stages into one message.
 */
#include "documents/pdf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "documents/pdf_reader_abi.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Holds plain pointers into the loaded library and can be copied freely, because the library is
// not closed after a successful load. The interface version function is needed only while loading
// and is not kept.
struct PdfReaderModule {
  halvet_pdf_reader_content_text_fn content_text = nullptr;
  halvet_pdf_reader_type0_check_fn type0_check = nullptr;
  halvet_pdf_reader_free_fn free_text = nullptr;
};

// A text the module handed over, freed by the module.
std::string take_module_text(const PdfReaderModule& module, char* text, std::size_t size) {
  // A null text gives an empty string and is not passed to free_text.
  if (text == nullptr) return {};
  std::string out(text, size);
  module.free_text(text);
  return out;
}

// For reasons, which the module returns without a length; they are measured up to their
// terminating zero.
std::string take_module_text(const PdfReaderModule& module, char* text) {
  return text == nullptr ? std::string() : take_module_text(module, text, std::strlen(text));
}

template <typename Fn>
Result<Fn> module_symbol(void* handle, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return fail(concat("the PDF reader module lacks ", name));
  return reinterpret_cast<Fn>(symbol);
}

Result<PdfReaderModule> load_pdf_reader_module(const fs::path& file) {
  // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, instead of at a
  // later call. RTLD_LOCAL keeps the module's symbols from being used by libraries loaded
  // afterwards.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail(concat("the PDF reader module could not be loaded: ", sanitize_utf8(reason ? std::string_view(reason) : std::string_view(file.native()))));
  }
  auto abi = module_symbol<halvet_pdf_reader_abi_fn>(handle, "halvet_pdf_reader_abi");
  auto content = module_symbol<halvet_pdf_reader_content_text_fn>(handle, "halvet_pdf_reader_content_text");
  auto check = module_symbol<halvet_pdf_reader_type0_check_fn>(handle, "halvet_pdf_reader_type0_check");
  auto release = module_symbol<halvet_pdf_reader_free_fn>(handle, "halvet_pdf_reader_free");
  // All four lookups are checked before one is dereferenced, and the first missing symbol in this
  // order is the one reported.
  for (const auto* error : {abi ? nullptr : &abi.error(), content ? nullptr : &content.error(),
                            check ? nullptr : &check.error(), release ? nullptr : &release.error()}) {
    if (error != nullptr) {
      ::dlclose(handle);
      return fail(std::string(*error));
    }
  }
  if ((*abi)() != HALVET_PDF_READER_ABI) {
    ::dlclose(handle);
    return fail(concat("the PDF reader module speaks interface ", (*abi)(), ", not ", HALVET_PDF_READER_ABI));
  }
  return PdfReaderModule{*content, *check, *release};
}

// The module, loaded at the first read that needs it and kept; a failed load is tried again
// at the next read.
Result<PdfReaderModule> pdf_reader_module() {
  static std::mutex lock;
  static std::optional<PdfReaderModule> loaded;
  // The lock is held during the load too, so of several threads making the first read one loads
  // the module and the others wait and then find it.
  std::lock_guard guard(lock);
  if (loaded) return *loaded;
  auto module = load_pdf_reader_module(pdf_reader_module_path());
  if (module) loaded = *module;
  return module;
}

Result<std::string> direct_text(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(concat("could not open the PDF file: ", std::strerror(errno)));
  // The file was opened only to report an unreadable path with the system's reason. The descriptor
  // is closed again because the module opens the path itself.
  fd = UniqueFd();
  auto module = pdf_reader_module();
  if (!module) return fail(std::move(module.error()));
  char* text = nullptr;
  std::size_t size = 0;
  char* error = nullptr;
  if (module->content_text(path.c_str(), &text, &size, &error) != 0) {
    std::string reason = take_module_text(*module, error);
    return fail(reason.empty() ? std::string("the PDF reader module gave no reason") : std::move(reason));
  }
  return take_module_text(*module, text, size);
}

std::string pdfium_error_class(unsigned long code) {
  switch (code) {
    case FPDF_ERR_FILE: return "file error (file not found or could not be opened)";
    case FPDF_ERR_FORMAT: return "format error (not a PDF or corrupted)";
    case FPDF_ERR_PASSWORD: return "password error (password required or incorrect)";
    case FPDF_ERR_SECURITY: return "security error (unsupported security scheme)";
    case FPDF_ERR_PAGE: return "page error (page not found or content error)";
    default: return "unknown error";
  }
}

// The file access callback for PDFium, which expects 1 when the whole block was read and 0
// otherwise. A short pread is therefore continued, and an end of file before the block is full is
// a failure. pread takes an explicit position, so the descriptor's own offset, left at the end by
// the sizing lseek, does not matter.
int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  const int fd = *static_cast<int*>(param);
  unsigned long done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    done += static_cast<unsigned long>(got);
  }
  return 1;
}

// UTF-16 units to UTF-8; none for an unpaired surrogate.
std::optional<std::string> strict_utf16(const std::vector<unsigned short>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one; the index test comes first so that a high
      // surrogate in last place does not read past the end.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // For D83D DE00: 0xD83D - 0xD800 is 0x3D, shifted 0xF400; 0xDE00 - 0xDC00 is 0x200; with
      // 0x10000 the sum is 0x1F600. The extra step of i then skips the low unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

fs::path pdf_reader_module_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : exe.parent_path()) / "pdf-reader" / std::string(kPdfReaderModuleName);
}

PdfFontCheck find_unsupported_type0_font(const fs::path& path) {
  PdfFontCheck check;
  auto module = pdf_reader_module();
  if (!module) {
    check.load_error = std::move(module.error());
    return check;
  }
  // qpdf reads the file where its cross-reference table points, never the whole file; the
  // module closes it.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    check.load_error = os_error_text(errno);
    return check;
  }
  const std::string name = sanitize_utf8(path.string());
  char* reason = nullptr;
  const int verdict = module->type0_check(name.c_str(), file, &reason);
  const std::string text = sanitize_utf8(take_module_text(*module, reason));
  if (verdict == 1) check.unsupported = "unsupported Type0 font encoding " + text;
  // A verdict other than 0 and 1 counts as a load error, so at most one of the two fields is set.
  // extract_pdf_text treats them differently: a load error still lets the reader try, an
  // unsupported font does not.
  if (verdict != 0 && verdict != 1) check.load_error = text.empty() ? std::string("unreadable PDF object structure") : text;
  return check;
}

Result<std::string> extract_pdf_text_direct(const fs::path& path) {
  // Turning exceptions into an error result lets extract_pdf_text go on to PDFium instead of being
  // unwound.
  try {
    return direct_text(path);
  } catch (const std::exception& e) {
    return fail(concat("panic: ", e.what()));
  } catch (...) {
    return fail(std::string("panic: unknown panic payload"));
  }
}

Result<std::string> extract_pdf_text_pdfium(const fs::path& path, const PdfiumEngine& engine) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(concat("pdfium_load_failed: could not open the file: ", std::strerror(errno)));
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return fail(concat("pdfium_load_failed: could not size the file: ", std::strerror(errno)));
  // PDFium keeps using the access structure and the descriptor behind it while the document is
  // open, so fd, raw_fd and access must all live until close_document.
  int raw_fd = fd.get();
  FPDF_FILEACCESS access{static_cast<unsigned long>(size), read_block, &raw_fd};
  // Taken before the load and held to the return, so that get_last_error reports this load and not
  // one made by another thread.
  std::lock_guard document_lock(pdfium_document_mutex());
  FPDF_DOCUMENT document = engine.load_custom_document(&access, nullptr);
  if (document == nullptr) {
    return fail("pdfium_load_failed: " + pdfium_error_class(engine.get_last_error()));
  }
  std::string out;
  for (int index = 0; index < engine.get_page_count(document); ++index) {
    FPDF_PAGE page = engine.load_page(document, index);
    // A page that does not load ends the loop, and the text of the pages before it is returned. A
    // text page that does not load is an error for the whole file.
    if (page == nullptr) break;
    FPDF_TEXTPAGE text_page = engine.text_load_page(page);
    if (text_page == nullptr) {
      engine.close_page(page);
      engine.close_document(document);
      return fail(concat("pdfium_text_page_failed: the text of page ", index + 1, " could not be loaded"));
    }
    const double width = engine.get_page_width(page);
    const double height = engine.get_page_height(page);
    // Orders the edges so that left <= right and bottom <= top for either sign: a width of 612
    // gives 0 to 612, a height of -792 gives -792 to 0.
    const double left = width < 0 ? width : 0;
    const double right = width < 0 ? 0 : width;
    const double bottom = height < 0 ? height : 0;
    const double top = height < 0 ? 0 : height;
    std::string page_text;
    // The call without a buffer returns the number of UTF-16 units; the second call fills a buffer
    // of that size.
    const int length = engine.text_get_bounded_text(text_page, left, top, right, bottom, nullptr, 0);
    if (length > 0) {
      std::vector<unsigned short> units(static_cast<std::size_t>(length));
      const int got = engine.text_get_bounded_text(text_page, left, top, right, bottom, units.data(), length);
      // The clamp keeps a negative or oversized count from reaching resize.
      units.resize(static_cast<std::size_t>(std::clamp(got, 0, length)));
      while (!units.empty() && units.back() == 0) units.pop_back();
      // One unpaired surrogate empties the text of the whole page, which is then skipped like a
      // page without text.
      page_text = strict_utf16(units).value_or(std::string());
    }
    // Closing goes from the inside out: the text page, then its page, and the document after the
    // loop.
    engine.text_close_page(text_page);
    engine.close_page(page);
    if (page_text.empty()) continue;
    // The separator is added only between texts: pages "a", "" and "b" give "a\nb".
    if (!out.empty()) out += '\n';
    out += page_text;
  }
  engine.close_document(document);
  return out;
}

Result<std::string> extract_pdf_text(const fs::path& path, PdfiumBinder& binder) {
  std::string first_error;
  auto module = pdf_reader_module();
  // The font check runs only with a loaded module; without one it would repeat the failed load and
  // report the same reason.
  const PdfFontCheck check = module ? find_unsupported_type0_font(path) : PdfFontCheck{};
  if (!module) {
    first_error = std::move(module.error());
  } else if (check.load_error) {
    // A failed check does not rule out the reader, so it is tried anyway; if it fails too, both
    // reasons are kept.
    auto text = extract_pdf_text_direct(path);
    if (text) return text;
    first_error = concat("content_stream_text preflight failed: ", *check.load_error, "; ", text.error());
  } else if (check.unsupported) {
    first_error = "content_stream_text skipped: " + *check.unsupported;
  } else {
    auto text = extract_pdf_text_direct(path);
    // Success is what counts here, not length: an empty text from the reader is returned and
    // PDFium is not asked.
    if (text) return text;
    first_error = std::move(text.error());
  }
  std::string second_error;
  // The engine is bound only at this point, so a file that the first stage can read does not cause
  // a search for the PDFium library.
  auto engine = binder.bind();
  if (!engine) {
    second_error = std::move(engine.error());
  } else {
    auto text = extract_pdf_text_pdfium(path, *engine);
    if (text) return text;
    second_error = std::move(text.error());
  }
  return fail(concat("content_stream_text failed: ", first_error, "; pdfium_engine fallback failed: ", second_error));
}

Result<std::string> extract_pdf_text(const fs::path& path) { return extract_pdf_text(path, process_pdfium_binder()); }

}  // namespace halvet
