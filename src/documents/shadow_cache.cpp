#include "documents/shadow_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <type_traits>
#include <vector>

#include <map>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShadowMetaSuffix = ".shadow.meta.json";
constexpr std::string_view kShadowTextSuffix = ".shadow.txt";

std::int64_t shadow_mtime_or_epoch(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

struct ShadowPruneCandidate {
  fs::path meta;
  fs::path text;
  std::int64_t newest_ms;
};

}  // namespace

std::string shadow_cache_key(const fs::path& path, std::uint64_t source_size, ShadowMtimeMs source_mtime_ms,
                             std::string_view extension) {
  return fnv1a64_hex(
      concat(sanitize_utf8(path.string()), "#", source_size, "#", u128_decimal(source_mtime_ms), "#", extension));
}

std::pair<fs::path, fs::path> shadow_cache_paths(const fs::path& folder, std::string_view key) {
  return {folder / (std::string(key) + std::string(kShadowTextSuffix)),
          folder / (std::string(key) + std::string(kShadowMetaSuffix))};
}

std::optional<ShadowMtimeMs> file_mtime_epoch_ms(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<ShadowMtimeMs>(ms);
}

void prune_shadow_cache_dir(const fs::path& folder, std::int64_t cutoff_epoch_ms) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<ShadowPruneCandidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a failed entry read ends the pass; the count limit is not applied
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(entry, type_ec)) continue;
    const std::string name = entry.filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.ends_with(kShadowMetaSuffix)) {
      const std::string stem = name.substr(0, name.size() - kShadowMetaSuffix.size());
      const fs::path text = folder / (stem + std::string(kShadowTextSuffix));
      const std::int64_t newest = std::max(shadow_mtime_or_epoch(entry), shadow_mtime_or_epoch(text));
      if (newest < cutoff_epoch_ms) {
        std::error_code ignored;
        fs::remove(text, ignored);
        fs::remove(entry, ignored);
      } else {
        candidates.push_back({entry, text, std::max<std::int64_t>(newest, 0)});
      }
    } else if (name.ends_with(kShadowTextSuffix)) {
      const std::string stem = name.substr(0, name.size() - kShadowTextSuffix.size());
      std::error_code meta_ec;
      (void)fs::status(folder / (stem + std::string(kShadowMetaSuffix)), meta_ec);
      if (!meta_ec) continue;  // handled through its metadata file
      if (shadow_mtime_or_epoch(entry) < cutoff_epoch_ms) {
        std::error_code ignored;
        fs::remove(entry, ignored);
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.newest_ms > b.newest_ms; });
  for (std::size_t i = kShadowCacheMaxEntries; i < candidates.size(); ++i) {
    std::error_code ignored;
    fs::remove(candidates[i].text, ignored);
    fs::remove(candidates[i].meta, ignored);
  }
}

Result<fs::path> prepare_shadow_cache_dir() {
  auto cache = runtime_cache_dir();
  if (!cache) return fail(cache.error());
  const fs::path folder = *cache / "document_text" / "shadow";
  if (Status made = create_dir_all(folder); !made) return fail(std::move(made.error()));
  prune_shadow_cache_dir(folder, now_epoch_ms() - kShadowCacheMaxAgeSeconds * 1000);
  return folder;
}

namespace {

void append_meta_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// One member of the record as the parser met it: its JSON kind and, for numbers, the
// literal's digits (a value beyond 64 bits arrives as a float with its raw text).
struct ShadowMetaValue {
  enum Kind { null, boolean, negative, number, fraction, string, strings, other } kind = other;
  std::string text;  // the string, or the number's digits
  std::vector<std::string> items;
};

bool is_shadow_meta_member(std::string_view name) {
  for (std::string_view known :
       {"cache_version", "original_path", "original_type", "content_kind", "extraction_mode", "extraction_status",
        "error_code", "error_message", "error_reason", "source_size", "source_mtime_ms", "line_count", "char_count",
        "sections"}) {
    if (name == known) return true;
  }
  return false;
}

class ShadowMetaSax {
 public:
  std::map<std::string, ShadowMetaValue, std::less<>> members;
  std::string error;

  bool null() { return put({ShadowMetaValue::null, {}, {}}); }
  bool boolean(bool) { return put({ShadowMetaValue::boolean, {}, {}}); }
  bool number_integer(std::int64_t n) {
    return n < 0 ? put({ShadowMetaValue::negative, {}, {}}) : put({ShadowMetaValue::number, std::to_string(n), {}});
  }
  bool number_unsigned(std::uint64_t n) { return put({ShadowMetaValue::number, std::to_string(n), {}}); }
  bool number_float(double, const std::string& raw) {
    const bool digits = !raw.empty() && raw.find_first_not_of("0123456789") == std::string::npos;
    return put({digits ? ShadowMetaValue::number : ShadowMetaValue::fraction, raw, {}});
  }
  bool string(std::string& text) {
    if (depth_ == 2 && in_sections_) {
      current_.items.push_back(std::move(text));
      return true;
    }
    return put({ShadowMetaValue::string, std::move(text), {}});
  }
  bool binary(nlohmann::json::binary_t&) { return put({}); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail_with("invalid type: sequence, expected struct ShadowCacheMeta");
    if (depth_ == 1) {
      in_sections_ = true;
      current_ = {ShadowMetaValue::strings, {}, {}};
    } else if (depth_ == 2 && in_sections_) {
      current_.kind = ShadowMetaValue::other;
    }
    ++depth_;
    return true;
  }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      if (is_shadow_meta_member(name) && members.contains(name)) {
        return fail_with("duplicate field `" + name + "`");
      }
      key_ = std::move(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  int depth_ = 0;
  bool in_sections_ = false;
  std::string key_;
  ShadowMetaValue current_;

  bool fail_with(std::string text) {
    error = std::move(text);
    return false;
  }
  bool put(ShadowMetaValue value) {
    if (depth_ == 0) return fail_with("invalid type: expected struct ShadowCacheMeta");
    if (depth_ == 1) {
      members.emplace(key_, std::move(value));
    } else if (depth_ == 2 && in_sections_) {
      current_.kind = ShadowMetaValue::other;  // a non-string inside the array
    }
    return true;
  }
  bool open() {
    if (depth_ == 1) {
      members.emplace(key_, ShadowMetaValue{});
    } else if (depth_ == 2 && in_sections_) {
      current_.kind = ShadowMetaValue::other;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && in_sections_) {
      in_sections_ = false;
      members.emplace(key_, std::move(current_));
      current_ = {};
    }
    return true;
  }
};

Status meta_member_type_error(std::string_view name, std::string_view expected) {
  return fail(concat("invalid type for `", name, "`, expected ", expected));
}

template <class T>
Status read_meta_unsigned(const ShadowMetaValue& value, std::string_view name, T& out) {
  constexpr std::string_view expected =
      sizeof(T) == 4 ? "u32" : (sizeof(T) == 8 ? "u64" : "u128");
  if (value.kind != ShadowMetaValue::number) return meta_member_type_error(name, expected);
  const auto parsed = parse_decimal_u128(value.text);
  if (!parsed || *parsed > static_cast<unsigned __int128>(static_cast<T>(~T{0}))) {
    return fail(concat("invalid value for `", name, "`: ", value.text, ", expected ", expected));
  }
  out = static_cast<T>(*parsed);
  return ok();
}

Status read_meta_text(const ShadowMetaValue& value, std::string_view name, std::string& out) {
  if (value.kind != ShadowMetaValue::string) return meta_member_type_error(name, "a string");
  out = value.text;
  return ok();
}

Status read_meta_optional_text(const ShadowMetaValue* value, std::string_view name,
                               std::optional<std::string>& out) {
  if (value == nullptr || value->kind == ShadowMetaValue::null) {
    out.reset();
    return ok();
  }
  if (value->kind != ShadowMetaValue::string) return meta_member_type_error(name, "a string or null");
  out = value->text;
  return ok();
}

}  // namespace

std::string shadow_meta_json(const ShadowCacheMeta& meta) {
  std::string out = "{\n  \"cache_version\": ";
  out += std::to_string(meta.cache_version);
  const auto text_member = [&](std::string_view name, const std::optional<std::string>& value) {
    out += ",\n  \"";
    out += name;
    out += "\": ";
    append_meta_text(out, value);
  };
  text_member("original_path", meta.original_path);
  text_member("original_type", meta.original_type);
  text_member("content_kind", meta.content_kind);
  text_member("extraction_mode", meta.extraction_mode);
  text_member("extraction_status", meta.extraction_status);
  text_member("error_code", meta.error_code);
  text_member("error_message", meta.error_message);
  text_member("error_reason", meta.error_reason);
  out += concat(",\n  \"source_size\": ", meta.source_size);
  out += concat(",\n  \"source_mtime_ms\": ", u128_decimal(meta.source_mtime_ms));
  out += concat(",\n  \"line_count\": ", meta.line_count);
  out += concat(",\n  \"char_count\": ", meta.char_count);
  out += ",\n  \"sections\": ";
  if (meta.sections.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < meta.sections.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_string(out, meta.sections[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

Result<ShadowCacheMeta> parse_shadow_meta(std::string_view text) {
  ShadowMetaSax sax;
  const bool read = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!read) return fail(sax.error.empty() ? std::string("invalid shadow cache record") : sax.error);
  const auto member = [&](std::string_view name) -> const ShadowMetaValue* {
    const auto found = sax.members.find(name);
    return found == sax.members.end() ? nullptr : &found->second;
  };
  ShadowCacheMeta meta;
  // The members in the record's order: the first missing or mistyped one fails the read.
  const auto required = [&](std::string_view name, auto& field) -> Status {
    const ShadowMetaValue* value = member(name);
    if (value == nullptr) return fail(json_missing_field(name));
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, std::string>) {
      return read_meta_text(*value, name, field);
    } else {
      return read_meta_unsigned(*value, name, field);
    }
  };
  Status status = required("cache_version", meta.cache_version);
  if (status) status = required("original_path", meta.original_path);
  if (status) status = required("original_type", meta.original_type);
  if (status) status = required("content_kind", meta.content_kind);
  if (status) status = required("extraction_mode", meta.extraction_mode);
  if (status) status = required("extraction_status", meta.extraction_status);
  if (status) status = read_meta_optional_text(member("error_code"), "error_code", meta.error_code);
  if (status) status = read_meta_optional_text(member("error_message"), "error_message", meta.error_message);
  if (status) status = read_meta_optional_text(member("error_reason"), "error_reason", meta.error_reason);
  if (status) status = required("source_size", meta.source_size);
  if (status) status = required("source_mtime_ms", meta.source_mtime_ms);
  if (status) status = required("line_count", meta.line_count);
  if (status) status = required("char_count", meta.char_count);
  if (!status) return fail(std::move(status.error()));
  const ShadowMetaValue* sections = member("sections");
  if (sections == nullptr) return fail(json_missing_field("sections"));
  if (sections->kind != ShadowMetaValue::strings) {
    return fail(std::string("invalid type for `sections`, expected a sequence of strings"));
  }
  meta.sections = sections->items;
  return meta;
}

Status write_shadow_cache_entry(const fs::path& text_path, const fs::path& meta_path, std::string_view text,
                                const ShadowCacheMeta& meta) {
  if (Status made = create_dir_all(meta_path.parent_path()); !made) {
    return fail("shadow_cache_dir_failed: " + made.error());
  }
  if (Status written = write_file_replace(text_path, text); !written) {
    return fail("shadow_text_write_failed: " + written.error());
  }
  if (Status written = write_file_replace(meta_path, shadow_meta_json(meta)); !written) {
    return fail("shadow_meta_write_failed: " + written.error());
  }
  return ok();
}

Status write_shadow_failure_meta(const fs::path& meta_path, const fs::path& document, std::string_view extension,
                                 std::uint64_t source_size, ShadowMtimeMs source_mtime_ms,
                                 std::string_view error_code, std::string_view error_message,
                                 const std::optional<std::string>& error_reason) {
  ShadowCacheMeta meta;
  meta.original_path = sanitize_utf8(document.string());
  meta.original_type = std::string(extension);
  meta.extraction_status = "failed";
  meta.error_code = std::string(error_code);
  meta.error_message = std::string(error_message);
  meta.error_reason = error_reason;
  meta.source_size = source_size;
  meta.source_mtime_ms = source_mtime_ms;
  if (Status made = create_dir_all(meta_path.parent_path()); !made) {
    return fail("shadow_cache_dir_failed: " + made.error());
  }
  if (Status written = write_file_replace(meta_path, shadow_meta_json(meta)); !written) {
    return fail("shadow_meta_write_failed: " + written.error());
  }
  return ok();
}

}  // namespace halvet
