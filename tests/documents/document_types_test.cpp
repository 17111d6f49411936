#include "documents/document_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvet {
namespace {

TEST(DocumentTypes, ClassifyDocumentExtension) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* path;
    Opt hint;
    Opt mime;
    Opt type;
  };
  const Case cases[] = {
      {"a/Report.PDF", "docx", std::nullopt, "pdf"},         // own recognised extension wins
      {"a/blob", " XLSX ", "application/pdf", "xlsx"},       // hint trimmed, lower-cased
      {"a/blob", ".pdf", "application/pdf", "pdf"},          // dotted hint not taken: MIME decides
      {"a/blob", ".pdf", std::nullopt, std::nullopt},
      {"a/photo.png", "pdf", std::nullopt, "pdf"},           // unrecognised own extension, hint taken
      {"a/photo.png", std::nullopt, "application/pdf", "png"},  // last resort keeps the own extension
      {"a/blob", "   ", "text/markdown", "md"},
      {"a/blob", "rtf", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_document_extension(c.path, c.hint, c.mime), c.type) << c.path;
  for (const char* ext : {"pdf", "docx", "xlsx", "xls", "pptx"}) EXPECT_TRUE(is_structured_document_extension(ext));
  for (const char* ext : {"PDF", "txt", "md", "csv", "json", ""}) EXPECT_FALSE(is_structured_document_extension(ext));
}

}  // namespace
}  // namespace halvet
