#pragma once
// The C interface of the PDF reader module (bin/pdf-reader/libhalvet_pdf_reader.so): the
// content-stream text reader and the structural font check, kept out of the program so that
// their libraries load at the first PDF read instead of at start. Texts cross as malloc'd
// buffers that the caller frees with halvet_pdf_reader_free.
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVET_PDF_READER_ABI 2

// The interface version the module was built with (HALVET_PDF_READER_ABI).
typedef int (*halvet_pdf_reader_abi_fn)(void);
// The pages' texts in order, non-empty ones joined by a line feed: 0 with *text (and its
// length), else nonzero with *error.
typedef int (*halvet_pdf_reader_content_text_fn)(const char* path, char** text, size_t* text_size, char** error);
// The object table of the PDF open as `file` (read where its cross-reference table points, and
// closed), named `name` in errors: 0 when no composite font is refused, 1 with *reason the
// refused encoding's name (without its "/"), 2 with *reason the load error.
typedef int (*halvet_pdf_reader_type0_check_fn)(const char* name, FILE* file, char** reason);
typedef void (*halvet_pdf_reader_free_fn)(char* text);

#ifdef __cplusplus
}
#endif
