#include "documents/document_text.h"

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/json.h"

namespace halvet {
namespace {

HookSlot<DocumentTextExtractor>& document_text_extractor_slot() {
  static HookSlot<DocumentTextExtractor> slot;
  return slot;
}

}  // namespace

std::string document_extraction_failure(std::string_view error_code, std::string_view reason, bool retryable) {
  return to_json_text(Json{{"error_code", error_code},
                           {"extraction_status", "failed"},
                           {"reason", reason},
                           {"retryable", retryable},
                           {"suggestion",
                            "Report the local document extraction failure directly. Do not replace it with public "
                            "web search."}});
}

Result<NormalizedDocumentText> extract_document_text(const std::filesystem::path& path,
                                                     const std::optional<std::string>& original_type,
                                                     const std::optional<std::string>& mime_type) {
  const DocumentTextExtractor extractor = document_text_extractor_slot().get();
  if (!extractor) {
    return fail(document_extraction_failure("DOCUMENT_EXTRACTION_FAILED",
                                            "local document text service is not available", false));
  }
  return extractor(path, original_type, mime_type);
}

DocumentTextExtractor set_document_text_extractor(DocumentTextExtractor extractor) {
  return document_text_extractor_slot().exchange(std::move(extractor));
}

}  // namespace halvet
