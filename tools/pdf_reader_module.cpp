// The PDF reader module: poppler's content-stream text and qpdf's object table behind the C
// interface of documents/pdf_reader_abi.h. The program loads it at its first PDF read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

// qpdf's headers without the deprecated PointerHolder (and its warning).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "documents/pdf_reader_abi.h"

namespace {

// The copy comes from malloc, so it must be released through halvet_pdf_reader_free. The size
// leaves out the added terminator and is written only when the copy succeeds; with it a caller can
// read text that contains zero bytes.
char* copy_out(const std::string& text, size_t* size = nullptr) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  if (size != nullptr) *size = text.size();
  return out;
}

void quiet_poppler(const std::string&, void*) {}

void silence_poppler_once() {
  static std::once_flag once;
  // Several threads may start their first read together; call_once still installs the handler a
  // single time.
  std::call_once(once, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
}

std::string poppler_utf8(const poppler::ustring& text) {
  // A byte_array carries no terminator, so the string is built from its range, not from a bare
  // pointer.
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// The text, or false with `error` set.
bool content_text(const char* path, std::string& out, std::string& error) {
  silence_poppler_once();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) {
    error = "not a parsable PDF document";
    return false;
  }
  // A locked document still loads as an object, so the null test above does not catch it.
  if (document->is_locked()) {
    error = "the PDF document is encrypted and needs a password";
    return false;
  }
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const std::string text = poppler_utf8(page->text());
    if (text.empty()) continue;
    // The newline goes between texts only: pages "a", empty and "b" give "a\nb", with no blank
    // line for the empty page.
    if (!out.empty()) out += '\n';
    out += text;
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int halvet_pdf_reader_abi() { return HALVET_PDF_READER_ABI; }

__attribute__((visibility("default"))) int halvet_pdf_reader_content_text(const char* path, char** text,
                                                                          size_t* text_size, char** error) {
  std::string out;
  std::string reason;
  // A C++ exception must not cross the C interface, so both handlers turn it into a message and
  // status 1.
  try {
    if (content_text(path, out, reason)) {
      *text = copy_out(out, text_size);
      // A null copy falls through to the error path, so success is not reported without text.
      if (*text != nullptr) return 0;
      reason = "out of memory";
    }
  } catch (const std::exception& e) {
    reason = std::string("panic: ") + e.what();
  } catch (...) {
    reason = "panic: unknown panic payload";
  }
  *error = copy_out(reason);
  return 1;
}

// Searches the object table for the first Type0 font dictionary whose encoding is a direct name
// other than Identity-H. Status 0 means none was found, 1 gives the encoding name, 2 means an
// exception stopped the search. For /UniGB-UCS2-H the result is 1 and "UniGB-UCS2-H", without the
// slash.
__attribute__((visibility("default"))) int halvet_pdf_reader_type0_check(const char* name, FILE* file,
                                                                         char** reason) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // Passing true hands the FILE to qpdf, which closes it; the caller must not close it again.
    pdf.processFile(name, file, true);
    for (const auto& [og, entry] : pdf.getXRefTable()) {
      (void)entry;
      QPDFObjectHandle object = pdf.getObjectByObjGen(og);
      if (!object.isDictionary()) continue;
      if (!object.hasKey("/Subtype")) continue;
      QPDFObjectHandle subtype = object.getKey("/Subtype");
      if (subtype.isIndirect() || !subtype.isName() || subtype.getName() != "/Type0") continue;
      if (!object.hasKey("/Encoding")) continue;
      QPDFObjectHandle encoding = object.getKey("/Encoding");
      // An embedded CMap is a stream held by reference, so such a font is passed over here.
      if (encoding.isIndirect() || !encoding.isName()) continue;
      const std::string encoding_name = encoding.getName();
      if (encoding_name == "/Identity-H") continue;
      *reason = copy_out(encoding_name.substr(1));
      return 1;
    }
  } catch (const std::exception& e) {
    *reason = copy_out(e.what());
    return 2;
  } catch (...) {
    *reason = copy_out("unreadable PDF object structure");
    return 2;
  }
  return 0;
}

__attribute__((visibility("default"))) void halvet_pdf_reader_free(char* text) { std::free(text); }

}  // extern "C"
