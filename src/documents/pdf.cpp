#include "documents/pdf.h"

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

// qpdf's headers without the deprecated PointerHolder (and its warning).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

void quiet_poppler(const std::string&, void*) {}

void silence_poppler_once() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
}

std::string poppler_utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> direct_text(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(concat("could not open the PDF file: ", std::strerror(errno)));
  fd = UniqueFd();
  silence_poppler_once();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return fail(std::string("not a parsable PDF document"));
  if (document->is_locked()) return fail(std::string("the PDF document is encrypted and needs a password"));
  std::string out;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const std::string text = poppler_utf8(page->text());
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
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
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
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

PdfFontCheck find_unsupported_type0_font(const fs::path& path) {
  PdfFontCheck check;
  // qpdf reads the file where its cross-reference table points, never the whole file.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    check.load_error = os_error_text(errno);
    return check;
  }
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    const std::string name = sanitize_utf8(path.string());
    pdf.processFile(name.c_str(), file, true);
    for (const auto& [og, entry] : pdf.getXRefTable()) {
      (void)entry;
      QPDFObjectHandle object = pdf.getObjectByObjGen(og);
      if (!object.isDictionary()) continue;
      if (!object.hasKey("/Subtype")) continue;
      QPDFObjectHandle subtype = object.getKey("/Subtype");
      if (subtype.isIndirect() || !subtype.isName() || subtype.getName() != "/Type0") continue;
      if (!object.hasKey("/Encoding")) continue;
      QPDFObjectHandle encoding = object.getKey("/Encoding");
      if (encoding.isIndirect() || !encoding.isName()) continue;
      const std::string encoding_name = encoding.getName();
      if (encoding_name == "/Identity-H") continue;
      check.unsupported = "unsupported Type0 font encoding " + sanitize_utf8(std::string_view(encoding_name).substr(1));
      return check;
    }
  } catch (const std::exception& e) {
    check.load_error = sanitize_utf8(e.what());
  } catch (...) {
    check.load_error = "unreadable PDF object structure";
  }
  return check;
}

Result<std::string> extract_pdf_text_direct(const fs::path& path) {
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
  int raw_fd = fd.get();
  FPDF_FILEACCESS access{static_cast<unsigned long>(size), read_block, &raw_fd};
  std::lock_guard document_lock(pdfium_document_mutex());
  FPDF_DOCUMENT document = engine.load_custom_document(&access, nullptr);
  if (document == nullptr) {
    return fail("pdfium_load_failed: " + pdfium_error_class(engine.get_last_error()));
  }
  std::string out;
  for (int index = 0; index < engine.get_page_count(document); ++index) {
    FPDF_PAGE page = engine.load_page(document, index);
    if (page == nullptr) break;
    FPDF_TEXTPAGE text_page = engine.text_load_page(page);
    if (text_page == nullptr) {
      engine.close_page(page);
      engine.close_document(document);
      return fail(concat("pdfium_text_page_failed: the text of page ", index + 1, " could not be loaded"));
    }
    const double width = engine.get_page_width(page);
    const double height = engine.get_page_height(page);
    const double left = width < 0 ? width : 0;
    const double right = width < 0 ? 0 : width;
    const double bottom = height < 0 ? height : 0;
    const double top = height < 0 ? 0 : height;
    std::string page_text;
    const int length = engine.text_get_bounded_text(text_page, left, top, right, bottom, nullptr, 0);
    if (length > 0) {
      std::vector<unsigned short> units(static_cast<std::size_t>(length));
      const int got = engine.text_get_bounded_text(text_page, left, top, right, bottom, units.data(), length);
      units.resize(static_cast<std::size_t>(std::clamp(got, 0, length)));
      while (!units.empty() && units.back() == 0) units.pop_back();
      page_text = strict_utf16(units).value_or(std::string());
    }
    engine.text_close_page(text_page);
    engine.close_page(page);
    if (page_text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += page_text;
  }
  engine.close_document(document);
  return out;
}

Result<std::string> extract_pdf_text(const fs::path& path, PdfiumBinder& binder) {
  std::string first_error;
  const PdfFontCheck check = find_unsupported_type0_font(path);
  if (check.load_error) {
    auto text = extract_pdf_text_direct(path);
    if (text) return text;
    first_error = concat("content_stream_text preflight failed: ", *check.load_error, "; ", text.error());
  } else if (check.unsupported) {
    first_error = "content_stream_text skipped: " + *check.unsupported;
  } else {
    auto text = extract_pdf_text_direct(path);
    if (text) return text;
    first_error = std::move(text.error());
  }
  std::string second_error;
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
