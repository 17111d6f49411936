#pragma once
// The C interface of the PDFium calls that PDF text reading makes, with PDFium's own
// signatures, shared by the loader and by every library that stands in for PDFium.
#ifdef __cplusplus
extern "C" {
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef const char* FPDF_BYTESTRING;

typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
#define FPDF_ERR_PASSWORD 4
#define FPDF_ERR_SECURITY 5
#define FPDF_ERR_PAGE 6

typedef void (*FPDF_InitLibrary_fn)(void);
typedef FPDF_DOCUMENT (*FPDF_LoadCustomDocument_fn)(FPDF_FILEACCESS* file_access, FPDF_BYTESTRING password);
typedef unsigned long (*FPDF_GetLastError_fn)(void);
typedef int (*FPDF_GetPageCount_fn)(FPDF_DOCUMENT document);
typedef FPDF_PAGE (*FPDF_LoadPage_fn)(FPDF_DOCUMENT document, int page_index);
typedef FPDF_TEXTPAGE (*FPDFText_LoadPage_fn)(FPDF_PAGE page);
typedef float (*FPDF_GetPageWidthF_fn)(FPDF_PAGE page);
typedef float (*FPDF_GetPageHeightF_fn)(FPDF_PAGE page);
typedef int (*FPDFText_GetBoundedText_fn)(FPDF_TEXTPAGE text_page, double left, double top, double right,
                                          double bottom, unsigned short* buffer, int buflen);
typedef void (*FPDFText_ClosePage_fn)(FPDF_TEXTPAGE text_page);
typedef void (*FPDF_ClosePage_fn)(FPDF_PAGE page);
typedef void (*FPDF_CloseDocument_fn)(FPDF_DOCUMENT document);

#ifdef __cplusplus
}
#endif
