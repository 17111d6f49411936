#include "tools/results/image_refs.h"

#include <string_view>

#include "infra/llm/token_estimate.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

// Appends the trimmed non-blank texts of the array member `key` until `limit` is reached.
void collect_texts(const Json& value, std::string_view key, std::size_t limit, std::vector<std::string>& out) {
  const Json* array = json_member(value, key);
  if (array == nullptr || !array->is_array()) return;
  for (const Json& element : *array) {
    if (out.size() >= limit) return;
    if (auto text = text_value(element)) out.push_back(std::move(*text));
  }
}

// The "image_url" of an images element, or its "url" when it has no "image_url" key.
std::optional<std::string> image_element_url(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* url = json_member(element, "image_url");
  if (url == nullptr) url = json_member(element, "url");
  return url == nullptr ? std::nullopt : text_value(*url);
}

bool is_state_text(std::string_view text) {
  return text == "not_requested" || text == "returned" || text == "requested_but_empty" || text == "partial";
}

std::optional<std::string> state_text_at(const Json& value, std::string_view key) {
  auto text = text_at(value, key);
  if (text && is_state_text(*text)) return text;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> image_refs_of_payload(const Json& value, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  collect_texts(value, "image_refs", limit, out);
  if (out.empty()) {
    if (auto first = text_at(value, "first_image_ref")) out.push_back(std::move(*first));
  }
  return out;
}

std::vector<std::string> image_urls_of_payload(const Json& value, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  collect_texts(value, "image_urls", limit, out);
  if (out.empty()) {
    const Json* images = json_member(value, "images");
    if (images != nullptr && images->is_array()) {
      for (const Json& element : *images) {
        if (out.size() >= limit) break;
        if (auto url = image_element_url(element)) out.push_back(std::move(*url));
      }
    }
  }
  if (out.empty()) {
    if (auto first = text_at(value, "first_image_url")) out.push_back(std::move(*first));
  }
  return out;
}

std::optional<std::string> first_image_ref_of_payload(const Json& value) {
  if (auto first = text_at(value, "first_image_ref")) return first;
  auto refs = image_refs_of_payload(value, 1);
  if (refs.empty()) return std::nullopt;
  return std::move(refs.front());
}

std::optional<std::string> first_image_url_of_payload(const Json& value) {
  if (auto first = text_at(value, "first_image_url")) return first;
  auto urls = image_urls_of_payload(value, 1);
  if (urls.empty()) return std::nullopt;
  return std::move(urls.front());
}

std::uint64_t image_count_of_payload(const Json& value) {
  for (std::string_view key : {"image_count", "images_count", "doc_image_count"}) {
    if (auto n = unsigned_at(value, key)) return *n;
  }
  std::uint64_t images = 0;
  if (const Json* array = json_member(value, "images"); array != nullptr && array->is_array()) {
    for (const Json& element : *array) {
      if (image_element_url(element)) ++images;
    }
  }
  if (images > 0) return images;
  std::uint64_t urls = 0;
  if (const Json* array = json_member(value, "image_urls"); array != nullptr && array->is_array()) {
    for (const Json& element : *array) {
      if (text_value(element)) ++urls;
    }
  }
  if (urls > 0) return urls;
  return first_image_url_of_payload(value) ? 1 : 0;
}

bool is_failed_row(const Json& value) {
  const Json* status = json_member(value, "status");
  if (status != nullptr && status->is_string()) {
    const std::string_view text = trim(status->get_ref<const std::string&>());
    if (ascii_iequals(text, "error") || ascii_iequals(text, "failed")) return true;
  }
  if (auto success = flag_at(value, "success")) return !*success;
  return false;
}

ImageRequestSummary derive_image_request_state(const Json& arguments, const Json& payload,
                                               std::span<const Json> rows) {
  ImageRequestSummary out;
  if (auto requested = flag_at(payload, "images_requested")) {
    out.images_requested = *requested;
  } else if (auto include = flag_at(arguments, "include_images")) {
    out.images_requested = *include;
  } else {
    for (const Json& row : rows) {
      if (!image_urls_of_payload(row, 1).empty()) {
        out.images_requested = true;
        break;
      }
    }
  }

  bool any_successful = false;
  for (const Json& row : rows) {
    const bool failed = is_failed_row(row);
    const std::uint64_t count = image_count_of_payload(row);
    out.total_image_count = saturating_add(out.total_image_count, count);
    if (!failed) any_successful = true;
    const std::optional<std::string> first_url = first_image_url_of_payload(row);
    const std::optional<std::string> first_ref = first_image_ref_of_payload(row);
    const bool has_images = count > 0 || first_url || first_ref;
    if (failed && !has_images) continue;

    enum class Class { with_images, empty, ignored } row_class;
    const std::optional<std::string> state = state_text_at(row, "image_state");
    if (state) {
      if (*state == "partial" || *state == "returned") {
        row_class = Class::with_images;
      } else if (*state == "requested_but_empty") {
        row_class = Class::empty;
      } else {
        row_class = Class::ignored;
      }
    } else if (has_images) {
      row_class = Class::with_images;
    } else if (auto row_requested = flag_at(row, "images_requested")) {
      row_class = *row_requested ? Class::empty : Class::ignored;
    } else {
      row_class = out.images_requested ? Class::empty : Class::ignored;
    }

    if (row_class == Class::with_images) {
      out.rows_with_images = saturating_add(out.rows_with_images, 1);
      if (!out.first_image_url && first_url) out.first_image_url = first_url;
      if (!out.first_image_ref && first_ref) out.first_image_ref = first_ref;
    } else if (row_class == Class::empty) {
      out.rows_requested_but_empty = saturating_add(out.rows_requested_but_empty, 1);
    }
  }

  if (auto state = state_text_at(payload, "image_request_state")) {
    out.image_request_state = std::move(*state);
  } else if (out.images_requested) {
    if (!any_successful) {
      out.image_request_state = "not_requested";
    } else if (out.rows_with_images == 0) {
      out.image_request_state = "requested_but_empty";
    } else if (out.rows_requested_but_empty == 0) {
      out.image_request_state = "returned";
    } else {
      out.image_request_state = "partial";
    }
  } else {
    out.image_request_state = out.rows_with_images == 0 ? "not_requested" : "returned";
  }
  return out;
}

}  // namespace halvet::summary
