// A stand-in for the PDFium engine, built on poppler: the calls that PDF text reading
// makes, exported with PDFium's C signatures, so that the program reads PDFs through its
// engine stage where no PDFium build is installed. A real PDFium library put in its place
// (pdfium/libpdfium.so beside the program) is used instead, unchanged.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "documents/pdfium_abi.h"

namespace {

// Kept per thread, so FPDF_GetLastError must be called on the thread that ran the load. Only
// FPDF_LoadCustomDocument changes it, on success as well as on failure.
thread_local unsigned long last_error = FPDF_ERR_SUCCESS;

void quiet(const std::string&, void*) {}

struct StandinDocument {
  // Poppler reads from this buffer without copying it, so it must stay unchanged and live as long
  // as the document. Members are destroyed in reverse order, so keeping it declared first lets the
  // document go before its bytes.
  std::vector<char> bytes;
  std::unique_ptr<poppler::document> document;
};

struct StandinPage {
  std::unique_ptr<poppler::page> page;
};

struct StandinTextPage {
  // UTF-16 units copied out of poppler's string; a character beyond the basic plane takes two of
  // them.
  std::vector<unsigned short> units;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FPDF_InitLibrary(void) {
  poppler::set_debug_error_function(quiet, nullptr);
}

__attribute__((visibility("default"))) FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access,
                                                                             FPDF_BYTESTRING password) {
  auto doc = std::make_unique<StandinDocument>();
  doc->bytes.resize(access->m_FileLen);
  constexpr unsigned long kBlock = 1 << 20;
  // The file is pulled in blocks of at most 1 MiB. For 2,621,440 bytes the offsets are 0,
  // 1,048,576 and 2,097,152, and the last block is 524,288 bytes.
  for (unsigned long at = 0; at < access->m_FileLen; at += kBlock) {
    const unsigned long size = std::min(kBlock, access->m_FileLen - at);
    // A zero return from the callback means the read failed; the early return frees the
    // half-filled document through its unique_ptr.
    if (access->m_GetBlock(access->m_Param, at, reinterpret_cast<unsigned char*>(doc->bytes.data() + at), size) == 0) {
      last_error = FPDF_ERR_FILE;
      return nullptr;
    }
  }
  // A std::string cannot be built from a null pointer, so a null password becomes an empty one.
  // The same text is then tried as both owner and user password.
  const std::string pass = password != nullptr ? password : "";
  doc->document.reset(poppler::document::load_from_raw_data(doc->bytes.data(), static_cast<int>(doc->bytes.size()),
                                                            pass, pass));
  if (!doc->document) {
    last_error = FPDF_ERR_FORMAT;
    return nullptr;
  }
  // Poppler returns an object even when the password does not open the file, so this case is told
  // apart from a format error here.
  if (doc->document->is_locked()) {
    last_error = FPDF_ERR_PASSWORD;
    return nullptr;
  }
  last_error = FPDF_ERR_SUCCESS;
  // Ownership passes to the caller, who gives it back through FPDF_CloseDocument.
  return reinterpret_cast<FPDF_DOCUMENT>(doc.release());
}

__attribute__((visibility("default"))) unsigned long FPDF_GetLastError(void) { return last_error; }

__attribute__((visibility("default"))) int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  return reinterpret_cast<StandinDocument*>(document)->document->pages();
}

// The page reads through its document, so the document must stay open while the page is in use. A
// null result leaves the last error as it was.
__attribute__((visibility("default"))) FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
  auto* doc = reinterpret_cast<StandinDocument*>(document);
  std::unique_ptr<poppler::page> page(doc->document->create_page(index));
  if (!page) return nullptr;
  return reinterpret_cast<FPDF_PAGE>(new StandinPage{std::move(page)});
}

__attribute__((visibility("default"))) FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  const poppler::ustring text = reinterpret_cast<StandinPage*>(page)->page->text();
  // The units are copied, so the text page stays valid after its page is closed.
  return reinterpret_cast<FPDF_TEXTPAGE>(new StandinTextPage{{text.begin(), text.end()}});
}

__attribute__((visibility("default"))) float FPDF_GetPageWidthF(FPDF_PAGE page) {
  return static_cast<float>(reinterpret_cast<StandinPage*>(page)->page->page_rect().width());
}

__attribute__((visibility("default"))) float FPDF_GetPageHeightF(FPDF_PAGE page) {
  return static_cast<float>(reinterpret_cast<StandinPage*>(page)->page->page_rect().height());
}

// The whole page's text: a page's text lies inside its rectangle.
__attribute__((visibility("default"))) int FPDFText_GetBoundedText(FPDF_TEXTPAGE text_page, double, double, double,
                                                                  double, unsigned short* buffer, int buflen) {
  const auto& units = reinterpret_cast<StandinTextPage*>(text_page)->units;
  // A null buffer or a length of zero or less asks for the size: the return value is the number of
  // units to make room for.
  if (buffer == nullptr || buflen <= 0) return static_cast<int>(units.size());
  // Longer text is cut to the buffer: 500 units with buflen 200 write and return 200. No
  // terminator is added, so the caller must go by the returned count.
  const std::size_t count = std::min(units.size(), static_cast<std::size_t>(buflen));
  std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count), buffer);
  return static_cast<int>(count);
}

__attribute__((visibility("default"))) void FPDFText_ClosePage(FPDF_TEXTPAGE text_page) {
  delete reinterpret_cast<StandinTextPage*>(text_page);
}

__attribute__((visibility("default"))) void FPDF_ClosePage(FPDF_PAGE page) { delete reinterpret_cast<StandinPage*>(page); }

__attribute__((visibility("default"))) void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  delete reinterpret_cast<StandinDocument*>(document);
}

}  // extern "C"
