/*
 * Runs one image analysis against the model and turns its outcome into a result object or an error
 * text. The sources pass the fetched-URL check before preferences and configuration are loaded,
 * and then a first attempt prepares the transport and calls the model. A failed call is classified
 * from its error text, and that classification decides whether a second attempt with forced
 * inlining follows. Both attempts append to one shared trace, which ends up in the success result
 * or in the final error.
 */
#include "tools/images/image_analysis_run.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/curl_url.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/image_analysis.h"
#include "infra/text.h"
#include "runtime/llm_sources.h"
#include "runtime/prefs.h"
#include "tools/images/fetched_url_check.h"

namespace halvet {

namespace {

// Serves both as the code of an error that names none itself and as the fixed prefix of the final
// error text.
constexpr std::string_view kProviderErrorCode = "IMAGE_ANALYSIS_PROVIDER_ERROR";
constexpr std::string_view kApiErrorPrefix = "Image analysis API error ";

// The lower-cased phrases that say the provider could not fetch or read an image URL.
constexpr std::array<std::string_view, 11> kFallbackPhrases = {
    "invalid_image_url", "image url",          "image_url",     "failed to fetch", "unable to fetch", "could not fetch",
    "download",          "unsupported image", "invalid image", "could not access", "cannot access"};

// Compared with the first three characters of a status, so each entry has to be exactly three
// long.
constexpr std::array<std::string_view, 6> kFetchStatuses = {"400", "403", "404", "408", "415", "422"};

// Gives nothing for a non-object value, a missing key or a member of another type, so callers can
// pass any parsed JSON.
std::optional<std::string> provider_string_member(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? json_member(value, key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Counts the parts that carry data: none of three gives "url", all three "inline", two of three
// "mixed". An empty list gives "url", because the zero test comes first.
std::string input_kind_of(const PreparedImageInputs& prepared) {
  std::size_t with_data = 0;
  for (const MultimodalImageInput& part : prepared.parts)
    if (part.base64_data) ++with_data;
  if (with_data == 0) return "url";
  return with_data == prepared.parts.size() ? "inline" : "mixed";
}

Json input_hosts_of(const PreparedImageInputs& prepared) {
  Json hosts = Json::array();
  for (const MultimodalImageInput& part : prepared.parts) {
    CurlUrlPtr url = parse_web_url(part.url);
    if (!url) continue;
    auto host = curl_url_host_lower(url.get());
    if (!host) continue;
    // Each host is listed once, in order of first appearance. Parts whose URL does not parse or
    // has no host are passed over.
    if (std::find(hosts.begin(), hosts.end(), Json(*host)) == hosts.end()) hosts.push_back(*host);
  }
  return hosts;
}

Json image_analysis_success(std::string analysis, const PreparedImageInputs& prepared, Json trace,
                    const std::vector<ResolvedAnalysisImage>& images) {
  Json result = Json::object();
  result["analysis"] = std::move(analysis);
  result["images_analyzed"] = prepared.parts.size();
  result["transport_strategy"] = prepared.transport_strategy;
  result["relay_used"] = prepared.relay_used;
  result["retry_trace"] = std::move(trace);
  result["items"] = image_input_items_json(images);
  return result;
}

}  // namespace

// Tries the coded form first, then the API form, then plain text. The text is split at its first
// colon, and the coded form applies only if everything behind that colon parses as JSON. A code X
// followed by an object with status "403" and message "denied" gives code "X", status "403" and
// message "denied".
ImageAnalysisProviderError classify_provider_error(std::string_view text) {
  const std::string_view trimmed = trim(text);
  ImageAnalysisProviderError error;
  error.code = std::string(kProviderErrorCode);
  if (const std::size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    if (auto parsed = parse_json_strict(trim(trimmed.substr(colon + 1)))) {
      const std::string_view code = trim(trimmed.substr(0, colon));
      if (!code.empty()) error.code = std::string(code);
      error.status = provider_string_member(*parsed, "status");
      // Without a message text in the JSON, the whole trimmed input stands in, so the message
      // still shows what the provider said.
      error.message = provider_string_member(*parsed, "message").value_or(std::string(trimmed));
      error.reason = provider_string_member(*parsed, "reason");
      const Json* retryable = parsed->is_object() ? json_member(*parsed, "retryable") : nullptr;
      // Only a boolean true counts; a missing member or the text "true" leaves the error not
      // retryable.
      error.retryable = retryable != nullptr && retryable->is_boolean() && retryable->get<bool>();
      return error;
    }
  }
  // Reached when there is no colon or the part behind it is not JSON. "Image analysis API error
  // 404: image not found" gives status "404" and message "image not found" and keeps the default
  // code.
  if (trimmed.size() > 24 && starts_with(trimmed, kApiErrorPrefix)) {
    const std::string_view rest = trimmed.substr(kApiErrorPrefix.size());
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      error.status = std::string(trim(rest.substr(0, colon)));
      error.message = std::string(trim(rest.substr(colon + 1)));
      return error;
    }
  }
  error.message = std::string(trimmed);
  return error;
}

// Works on lower-cased copies, since the phrases are matched in lower case. Status "415" with "bad
// image" gives true through the word "image"; status "500" with the same message gives false, as
// no phrase matches; status "500" with "failed to fetch" gives true.
bool should_retry_inline(const ImageAnalysisProviderError& error) {
  if (error.retryable) return false;
  const std::string message = ascii_lower(error.message);
  const std::string reason = ascii_lower(error.reason.value_or(""));
  const std::string status = ascii_lower(error.status.value_or(""));
  bool phrase_hit = false;
  for (std::string_view phrase : kFallbackPhrases) {
    if (contains_text(message, phrase) || contains_text(reason, phrase)) {
      phrase_hit = true;
      break;
    }
  }
  if (status.size() >= 3) {
    // Only the leading three characters count, so "404 Not Found" is treated like "404". A shorter
    // or absent status leaves the decision to the phrases alone.
    const std::string_view code = std::string_view(status).substr(0, 3);
    for (std::string_view fetch_status : kFetchStatuses) {
      if (code == fetch_status) return phrase_hit || contains_text(message, "image");
    }
  }
  return phrase_hit;
}

Json transport_attempt_record(int attempt, const PreparedImageInputs& prepared, std::string_view status,
                              const std::optional<ImageAnalysisProviderError>& error) {
  Json record = Json::object();
  record["attempt"] = attempt;
  record["status"] = std::string(status);
  record["transport_strategy"] = prepared.transport_strategy;
  record["relay_used"] = prepared.relay_used;
  record["input_kind"] = input_kind_of(prepared);
  record["input_hosts"] = input_hosts_of(prepared);
  record["image_count"] = prepared.parts.size();
  // The two provider fields exist only on records of failed attempts; there, an unknown status is
  // written as null rather than left out.
  if (error) {
    record["provider_status"] = error->status ? Json(*error->status) : Json(nullptr);
    record["provider_message"] = error->message;
  }
  return record;
}

std::string image_analysis_error_text(const ImageAnalysisProviderError& error, std::string_view transport_strategy,
                                      const Json& retry_trace) {
  Json details = Json::object();
  details["error_code"] = error.code;
  details["message"] = error.message;
  details["provider_status"] = error.status ? Json(*error.status) : Json(nullptr);
  details["reason"] = error.reason ? Json(*error.reason) : Json(nullptr);
  details["retryable"] = error.retryable;
  details["transport_strategy"] = std::string(transport_strategy);
  details["retry_trace"] = retry_trace;
  // The prefix is the same for every failure; the code found by classification travels inside the
  // JSON as error_code.
  return concat(kProviderErrorCode, ": ", to_json_text(details));
}

Result<Json> run_image_analysis(const LiveSessionRuntime& runtime, std::string_view session_id,
                                std::string_view instruction, const std::vector<ResolvedAnalysisImage>& images,
                                std::stop_token stop) {
  if (!images.empty()) {
    std::vector<std::string> sources;
    sources.reserve(images.size());
    for (const ResolvedAnalysisImage& image : images) sources.push_back(image.original_source);
    // Comes before any preparation or model call, so a refused URL costs no request and leaves no
    // trace record.
    if (auto refused = check_fetched_image_urls(runtime, sources)) return fail(std::move(*refused));
  }
  std::optional<UserPreferences> prefs;
  // Preferences that do not load are no failure: the optional stays empty and the configuration is
  // built from that.
  if (auto loaded = load_user_preferences()) prefs = std::move(*loaded);
  auto config = load_llm_config(llm_user_endpoint(prefs), std::nullopt, std::nullopt);
  if (!config) return fail(concat("Failed to initialize LLM service from environment: ", config.error()));
  const http::Options client;
  Json trace = Json::array();

  // One attempt: a success result, or the failure classified into `error` (a preparation
  // failure or a stop is the run's own error text).
  std::optional<ImageAnalysisProviderError> error;
  std::string strategy;
  // A returned value ends the run, be it a success or a final error. An empty return means that
  // the model call failed and that `error` and `trace` have been updated, so another attempt may
  // follow.
  const auto attempt = [&](int number, bool force_inline) -> std::optional<Result<Json>> {
    auto prepared = prepare_image_transport(images, force_inline, stop);
    if (!prepared) return Result<Json>(fail(std::move(prepared.error())));
    // Kept outside the lambda because the final error text names the strategy of the last attempt
    // that reached the model.
    strategy = prepared->transport_strategy;
    auto answer = analyze_images(*config, client, session_id, instruction, prepared->parts, stop);
    if (answer) {
      trace.push_back(transport_attempt_record(number, *prepared, "success", std::nullopt));
      // The trace is moved out here, so the success record has to be pushed before, and the trace
      // must not be used again after a success.
      return Result<Json>(image_analysis_success(std::move(*answer), *prepared, std::move(trace), images));
    }
    // Tested before classification, so a call that failed with a stop requested is reported as
    // cancelled and not as a provider error.
    if (stop.stop_requested()) return Result<Json>(fail(std::string(kRequestCancelled)));
    error = classify_provider_error(answer.error());
    trace.push_back(transport_attempt_record(number, *prepared, "error", error));
    return std::nullopt;
  };

  if (auto done = attempt(1, false)) return std::move(*done);
  const bool has_remote = std::any_of(images.begin(), images.end(), [](const ResolvedAnalysisImage& image) {
    return image.asset && image.asset->source_type == "remote";
  });
  // Dereferencing `error` is valid here, because the first attempt returns empty only after
  // setting it. Without a remote asset among the images there is no second attempt.
  if (has_remote && should_retry_inline(*error)) {
    if (auto done = attempt(2, true)) return std::move(*done);
  }
  // Reports the error of the last attempt, while the trace holds a record for each failed one.
  return fail(image_analysis_error_text(*error, strategy, trace));
}

}  // namespace halvet
