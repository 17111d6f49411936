/*
 * Turns tool-result records into JSON and back: serialize builds a Json value, the text writers
 * append JSON text directly in the order of their calls, and from_json fills a record through
 * JsonObjectReader. The envelope and the receipt share put_common and read_common, but each spells
 * out its own text form. Text that is not UTF-8 becomes an error: value forms look for it in
 * checked as their last step, while writers keep the first error and return it from close. A new
 * member therefore has to be added to each path its record has.
 */
#include "infra/tool_result/tool_result_records.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The parameter is unused: the message is the same whatever the text, and the bad bytes are not
// carried into the error.
std::string invalid_utf8_error(std::string_view) { return "invalid UTF-8 in a JSON string"; }

// First string (or key) in the value that is not valid UTF-8, as an error text.
std::optional<std::string> find_invalid_utf8(const Json& value) {
  // Walks the value depth first and stops at the first bad text. In an object each key is tested
  // before its own value.
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!is_valid_utf8(s)) return invalid_utf8_error(s);
      return std::nullopt;
    }
    case Json::value_t::array:
      for (const Json& item : value) {
        if (auto e = find_invalid_utf8(item)) return e;
      }
      return std::nullopt;
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!is_valid_utf8(it.key())) return invalid_utf8_error(it.key());
        if (auto e = find_invalid_utf8(it.value())) return e;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Last step of the serialize methods that return a Result. One walk covers nested objects and
// arrays as well. Dumping a nlohmann Json that holds invalid UTF-8 throws by default; this gives
// an error value before it comes to that.
Result<Json> checked(Json value) {
  if (auto e = find_invalid_utf8(value)) return fail(std::move(*e));
  return value;
}

// Writes one object's members in the order they are added; the first failure is kept.
class TextObject {
 public:
  // The brace is appended to whatever out already holds, which lets a nested record write into its
  // parent's string. out is kept by reference and must outlive this object, and close must follow
  // the last member.
  explicit TextObject(std::string& out) : out_(out) { out_ += '{'; }

  TextObject& text(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
    return *this;
  }
  TextObject& text_unless_empty(std::string_view key, const std::string& value) {
    if (!value.empty()) text(key, value);
    return *this;
  }
  TextObject& text_opt(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    return *this;
  }
  TextObject& number(std::string_view key, std::uint64_t value) {
    name(key);
    out_ += std::to_string(value);
    return *this;
  }
  TextObject& number_opt(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) number(key, *value);
    return *this;
  }
  TextObject& boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  template <class E>
  TextObject& enumeration(std::string_view key, E value) {
    // The enum name goes between the quotes unescaped, so json_enum_name has to give names without
    // quotes, backslashes or control characters.
    name(key);
    out_ += '"';
    out_ += json_enum_name(value);
    out_ += '"';
    return *this;
  }
  TextObject& json(std::string_view key, const Json& value) {
    name(key);
    // When the value cannot be written, its name stays in the output with nothing after the colon.
    // The text is then not valid JSON, and the error from close tells the caller to drop it.
    Result<std::string> t = checked_json_text(value);
    if (t) {
      out_ += *t;
    } else if (error_.empty()) {
      error_ = std::move(t.error());
    }
    return *this;
  }
  TextObject& json_opt(std::string_view key, const std::optional<Json>& value) {
    if (value) json(key, *value);
    return *this;
  }
  TextObject& texts(std::string_view key, const std::vector<std::string>& values) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      quoted(values[i]);
    }
    out_ += ']';
    return *this;
  }
  TextObject& texts_unless_empty(std::string_view key, const std::vector<std::string>& values) {
    if (!values.empty()) texts(key, values);
    return *this;
  }
  // A nested record written by its own text writer.
  template <class R>
  TextObject& record(std::string_view key, const R& value) {
    name(key);
    // The nested writer appends its whole object to the same string, right after the name. Its
    // failure comes out of the outer close, unless an earlier one is already held.
    note(value.write_text(out_));
    return *this;
  }
  template <class R>
  TextObject& record_opt(std::string_view key, const std::optional<R>& value) {
    if (value) record(key, *value);
    return *this;
  }
  template <class R>
  TextObject& records_unless_empty(std::string_view key, const std::vector<R>& values) {
    // Tested before name is called, since name writes the comma and the key at once.
    if (values.empty()) return *this;
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      note(values[i].write_text(out_));
    }
    out_ += ']';
    return *this;
  }
  TextObject& values_opt(std::string_view key, const std::optional<std::vector<Json>>& values) {
    // Only an unset list is left out; one that is set but empty is written as [].
    // texts_unless_empty and records_unless_empty drop an empty list instead.
    if (!values) return *this;
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i) out_ += ',';
      Result<std::string> t = checked_json_text((*values)[i]);
      if (t) {
        out_ += *t;
      } else if (error_.empty()) {
        error_ = std::move(t.error());
      }
    }
    out_ += ']';
    return *this;
  }

  // Call it once, after the last member. It adds the closing brace even when an error is held, so
  // the returned status is the only sign that the text in out cannot be used.
  Status close() {
    out_ += '}';
    if (!error_.empty()) return fail(error_);
    return ok();
  }

 private:
  void name(std::string_view key) {
    // The comma goes before each member but the first, so skipped members leave no stray comma.
    // The key is copied without escaping, which suits the plain literals passed in this code.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  // A string value; text that is not UTF-8 fails the record.
  void quoted(std::string_view value) {
    // Bad text is not appended, though later members are still written. The record fails only at
    // close.
    if (!is_valid_utf8(value)) {
      if (error_.empty()) error_ = invalid_utf8_error(value);
      return;
    }
    append_json_string(out_, value);
  }
  void note(const Status& s) {
    if (!s && error_.empty()) error_ = s.error();
  }

  std::string& out_;
  bool first_ = true;
  // Empty means no failure so far, so a failure needs a non-empty message to be noticed.
  std::string error_;
};

template <class R>
Result<std::string> text_of(const R& record) {
  std::string out;
  // A record that fails half-way leaves partial text in out; returning the error here drops that
  // text with the local string.
  if (Status s = record.write_text(out); !s) return fail(std::move(s.error()));
  return out;
}

// Members shared by the envelope and the receipt, read the same way.
template <class R>
void read_common(JsonObjectReader& in, R& r) {
  // optional is used for the fields that put_common tests for presence, such as error;
  // optional_not_null for plain fields, such as request_id or raw_shape, which keep their starting
  // value when the member is missing. finish is left to the caller, which still has its own
  // members to read.
  in.required("mode", r.mode)
      .required("schema_version", r.schema_version)
      .optional_not_null("request_id", r.request_id)
      .required("artifact_ref", r.artifact_ref)
      .required("tool_name", r.tool_name)
      .required("tool_call_id", r.tool_call_id)
      .optional_not_null("result_category", r.result_category)
      .required("status", r.status)
      .optional("result_summary", r.result_summary)
      .required("coverage", r.coverage)
      .required("raw_source", r.raw_source)
      .optional_not_null("raw_source_quality", r.raw_source_quality)
      .optional_not_null("raw_shape", r.raw_shape)
      .optional_not_null("primary_payload_kind", r.primary_payload_kind)
      .required("raw_available", r.raw_available)
      .required("raw_truncated", r.raw_truncated)
      .required("raw_size_chars", r.raw_size_chars)
      .optional_not_null("json_pointer_supported", r.json_pointer_supported)
      .optional_not_null("preferred_read_source", r.preferred_read_source)
      .optional_not_null("preferred_read_quality", r.preferred_read_quality)
      .optional_not_null("preferred_read_mode", r.preferred_read_mode)
      .required("derived_confidence", r.derived_confidence)
      .required("unknown_fields_possible", r.unknown_fields_possible)
      .optional_not_null("available_capabilities", r.available_capabilities)
      .optional("display_ref", r.display_ref)
      .optional("recovery_entry_ref", r.recovery_entry_ref)
      .optional("preferred_followup_path_ref", r.preferred_followup_path_ref)
      .optional("returned_count", r.returned_count)
      .optional("total_count", r.total_count)
      .optional("error", r.error)
      .optional("exact_read_plan", r.exact_read_plan)
      .optional("preferred_read_request", r.preferred_read_request);
}

// Value form of the members shared by both records.
template <class R>
Status put_common(Json& o, const R& r) {
  // Members go in by name, so the order of these lines says nothing about the text forms, which
  // place a record's own members among the shared ones.
  o["mode"] = r.mode;
  o["schema_version"] = r.schema_version;
  if (!r.request_id.empty()) o["request_id"] = r.request_id;
  o["artifact_ref"] = r.artifact_ref;
  o["tool_name"] = r.tool_name;
  o["tool_call_id"] = r.tool_call_id;
  o["result_category"] = enum_json_value(r.result_category);
  o["status"] = r.status;
  if (r.result_summary) o["result_summary"] = *r.result_summary;
  o["coverage"] = r.coverage;
  o["raw_source"] = enum_json_value(r.raw_source);
  o["raw_source_quality"] = enum_json_value(r.raw_source_quality);
  o["raw_shape"] = enum_json_value(r.raw_shape);
  o["primary_payload_kind"] = primary_payload_kind_value(r.primary_payload_kind);
  o["raw_available"] = r.raw_available;
  o["raw_truncated"] = r.raw_truncated;
  o["raw_size_chars"] = r.raw_size_chars;
  o["json_pointer_supported"] = r.json_pointer_supported;
  o["preferred_read_source"] = enum_json_value(r.preferred_read_source);
  o["preferred_read_quality"] = enum_json_value(r.preferred_read_quality);
  o["preferred_read_mode"] = enum_json_value(r.preferred_read_mode);
  o["derived_confidence"] = r.derived_confidence;
  o["unknown_fields_possible"] = r.unknown_fields_possible;
  if (!r.available_capabilities.empty()) o["available_capabilities"] = json_text_array(r.available_capabilities);
  if (r.display_ref) o["display_ref"] = *r.display_ref;
  if (r.recovery_entry_ref) o["recovery_entry_ref"] = *r.recovery_entry_ref;
  if (r.preferred_followup_path_ref) o["preferred_followup_path_ref"] = *r.preferred_followup_path_ref;
  if (r.returned_count) o["returned_count"] = *r.returned_count;
  if (r.total_count) o["total_count"] = *r.total_count;
  if (r.error) o["error"] = *r.error;
  // Both read requests have the same type, so one loop serves them. Each pair holds the member
  // name and a pointer to the optional: *plan is the optional itself, and serialize runs only when
  // it holds a request.
  for (auto [key, plan] : {std::pair{"exact_read_plan", &r.exact_read_plan},
                           std::pair{"preferred_read_request", &r.preferred_read_request}}) {
    if (!*plan) continue;
    Result<Json> p = (*plan)->serialize();
    // o already holds the other shared members at this point; both callers return the error and
    // drop it.
    if (!p) return fail(std::move(p.error()));
    o[key] = std::move(*p);
  }
  // The strings set above are not tested for UTF-8 here. Both callers pass the finished object to
  // checked, which does that in one go.
  return ok();
}

}  // namespace

Json primary_payload_kind_value(McpPrimaryPayloadKind kind) { return enum_json_value(kind); }

// ---- IndentedJsonObject -------------------------------------------------------------------

void append_indented_line(std::string& out, std::size_t level) {
  out += '\n';
  // Two spaces per level: level 2 starts the new line with four spaces.
  out.append(2 * level, ' ');
}

// level is that of the line on which the opening brace stands. Members go one level deeper and the
// closing brace returns to level, so an object at level 1 has its members indented by four spaces
// and its closing brace by two.
IndentedJsonObject::IndentedJsonObject(std::string& out, std::size_t level) : out_(out), level_(level) {
  out_ += '{';
}

// The comma ends the previous member's line before the new line starts. Unlike name in TextObject,
// this one escapes the key.
void IndentedJsonObject::name(std::string_view key) {
  if (!empty_) out_ += ',';
  empty_ = false;
  append_indented_line(out_, level_ + 1);
  append_json_string(out_, key);
  out_ += ": ";
}

void IndentedJsonObject::note(const Status& s) {
  if (!s && error_.empty()) error_ = s.error();
}

IndentedJsonObject& IndentedJsonObject::text(std::string_view key, std::string_view value) {
  name(key);
  // Unlike quoted in TextObject, invalid text is still handed to append_json_string after the
  // error is noted; close then fails the object.
  if (!is_valid_utf8(value) && error_.empty()) error_ = invalid_utf8_error(value);
  append_json_string(out_, value);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::text_opt(std::string_view key, const std::optional<std::string>& value) {
  if (value) text(key, *value);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::number(std::string_view key, std::uint64_t value) {
  name(key);
  out_ += std::to_string(value);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::number_opt(std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) number(key, *value);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::boolean(std::string_view key, bool value) {
  name(key);
  out_ += bool_text(value);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::real(std::string_view key, float value) {
  name(key);
  // JSON has no form for infinity or NaN. null stands in their place so that the member still has
  // a value, while the error makes close fail.
  if (!std::isfinite(value)) {
    if (error_.empty()) error_ = "cannot write the non-finite number of `" + std::string(key) + "`";
    out_ += "null";
    return *this;
  }
  char buffer[32];
  // Converting the float itself gives the shortest digits that read back as the same float: 0.1f
  // becomes 0.1, where widening to double first would give 0.10000000149011612. Such digits fit
  // well within 32 characters; if to_chars failed, nothing would be appended.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, ec == std::errc() ? end : buffer);
  return *this;
}

IndentedJsonObject& IndentedJsonObject::json(std::string_view key, const Json& value) {
  name(key);
  Result<std::string> t = checked_json_text(value, 2);
  // The name is already written at this point, so null fills the gap after it and close reports
  // the error.
  if (!t) {
    if (error_.empty()) error_ = std::move(t.error());
    out_ += "null";
    return *this;
  }
  // The value's own lines move in to this member's level; strings hold no raw line feed.
  for (char c : *t) {
    // Each line of the value brings its own indent, and the member's indent is put in front of it.
    // With level_ 0, an inner line that starts with two spaces ends up with four, and the value's
    // closing brace with two.
    if (c == '\n') {
      append_indented_line(out_, level_ + 1);
    } else {
      out_ += c;
    }
  }
  return *this;
}

Status IndentedJsonObject::close() {
  // An object without members has no line to end, so it is written as {}.
  if (!empty_) append_indented_line(out_, level_);
  out_ += '}';
  if (!error_.empty()) return fail(error_);
  return ok();
}

bool is_tool_result_record(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("mode");
  // is_string comes before get_ref, which throws when the value has another type. A mode that is
  // absent or not a string gives false.
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kToolResultMode;
}

// Narrower than is_tool_result_record: a value that passes here passes there too, so code that has
// to tell a receipt from other results must ask this one first.
bool is_protocol_receipt_record(const Json& value) {
  if (!is_tool_result_record(value)) return false;
  auto it = value.find("payload_tier");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kProtocolReceiptTier;
}

Result<std::vector<ToolResultAttachment>> read_result_attachments(const Json& value) {
  return read_json<std::vector<ToolResultAttachment>>(value);
}

std::optional<Json> read_optional_json_value(const Json& value) {
  // A JSON null becomes no value, so after this call a null and a missing value look the same.
  if (value.is_null()) return std::nullopt;
  return value;
}

// ---- ToolResultPreferredReadRequest -----------------------------------------------------

Result<Json> ToolResultPreferredReadRequest::serialize() const {
  Json o = Json::object();
  o["artifact_ref"] = artifact_ref;
  o["source"] = enum_json_value(source);
  // Unset members are left out and not written as null, which matches text_opt and number_opt in
  // the text forms.
  if (json_pointer) o["json_pointer"] = *json_pointer;
  if (array_limit) o["array_limit"] = *array_limit;
  if (char_limit) o["char_limit"] = *char_limit;
  return checked(std::move(o));
}

namespace {

// The read request's members in field order, for the compact and the indented writer.
template <class Writer>
Status write_read_request_members(Writer& o, const ToolResultPreferredReadRequest& r) {
  // Works for both writers because they share these method names and each call returns the writer
  // itself. A new member also has to go into serialize and from_json.
  o.text("artifact_ref", r.artifact_ref)
      .enumeration("source", r.source)
      .text_opt("json_pointer", r.json_pointer)
      .number_opt("array_limit", r.array_limit)
      .number_opt("char_limit", r.char_limit);
  // The object is closed here, so the two functions that create the writer must not close it
  // again.
  return o.close();
}

}  // namespace

Status ToolResultPreferredReadRequest::write_text(std::string& out) const {
  TextObject o(out);
  return write_read_request_members(o, *this);
}

Result<std::string> ToolResultPreferredReadRequest::to_json_text() const { return text_of(*this); }

Status ToolResultPreferredReadRequest::write_indented_text(std::string& out, std::size_t level) const {
  // The brace goes at the current end of out, so the caller writes any indent or name first and
  // passes the level of that line.
  IndentedJsonObject o(out, level);
  return write_read_request_members(o, *this);
}

Result<ToolResultPreferredReadRequest> ToolResultPreferredReadRequest::from_json(const Json& value) {
  ToolResultPreferredReadRequest r;
  JsonObjectReader in(value, "struct ToolResultPreferredReadRequest", kPositional);
  in.required("artifact_ref", r.artifact_ref)
      .required("source", r.source)
      .optional("json_pointer", r.json_pointer)
      .optional("array_limit", r.array_limit)
      .optional("char_limit", r.char_limit);
  return in.finish(std::move(r));
}

// ---- ToolResultPromptViewV1 -------------------------------------------------------------

Result<Json> ToolResultPromptViewV1::serialize() const {
  Json o = Json::object();
  o["schema_version"] = schema_version;
  o["kind"] = kind;
  o["basis"] = basis;
  o["completeness"] = completeness;
  if (!omitted_fields.empty()) o["omitted_fields"] = json_text_array(omitted_fields);
  if (!omitted_paths.empty()) o["omitted_paths"] = json_text_array(omitted_paths);
  if (!usage_hints.empty()) o["usage_hints"] = json_text_array(usage_hints);
  // Rows that are set but empty are written as [], unlike the three lists above, which are left
  // out when empty. values_opt keeps the same difference in the text form.
  if (rows) o["rows"] = Json(*rows);
  if (summary) o["summary"] = *summary;
  return checked(std::move(o));
}

Status ToolResultPromptViewV1::write_text(std::string& out) const {
  TextObject o(out);
  o.number("schema_version", schema_version)
      .text("kind", kind)
      .text("basis", basis)
      .text("completeness", completeness)
      .texts_unless_empty("omitted_fields", omitted_fields)
      .texts_unless_empty("omitted_paths", omitted_paths)
      .texts_unless_empty("usage_hints", usage_hints)
      .values_opt("rows", rows)
      .json_opt("summary", summary);
  return o.close();
}

Result<std::string> ToolResultPromptViewV1::to_json_text() const { return text_of(*this); }

Result<ToolResultPromptViewV1> ToolResultPromptViewV1::from_json(const Json& value) {
  ToolResultPromptViewV1 v;
  JsonObjectReader in(value, "struct ToolResultPromptViewV1", kPositional);
  // The writers drop the three lists when they are empty, so these may be missing here; the four
  // members before them are written unconditionally and are required.
  in.required("schema_version", v.schema_version)
      .required("kind", v.kind)
      .required("basis", v.basis)
      .required("completeness", v.completeness)
      .optional_not_null("omitted_fields", v.omitted_fields)
      .optional_not_null("omitted_paths", v.omitted_paths)
      .optional_not_null("usage_hints", v.usage_hints)
      .optional("rows", v.rows)
      .optional("summary", v.summary);
  return in.finish(std::move(v));
}

// ---- Attachments ------------------------------------------------------------------------

Result<ToolResultAttachmentPreviewSource> ToolResultAttachmentPreviewSource::from_json(const Json& value) {
  ToolResultAttachmentPreviewSource s;
  JsonObjectReader in(value, "struct ToolResultAttachmentPreviewSource", {.positional = true});
  // Attachments use camelCase member names, unlike the snake_case of the other records here, so
  // the JSON name and the field name differ.
  in.required("sourceType", s.source_type).required("pathOrUrl", s.path_or_url).optional("mime", s.mime);
  return in.finish(std::move(s));
}

Result<Json> ToolResultAttachment::serialize() const {
  Json o = Json::object();
  o["artifactKey"] = artifact_key;
  o["kind"] = enum_json_value(kind);
  if (label) o["label"] = *label;
  if (source_type) o["sourceType"] = *source_type;
  if (path_or_url) o["pathOrUrl"] = *path_or_url;
  if (mime) o["mime"] = *mime;
  if (image_ref) o["imageRef"] = *image_ref;
  if (artifact_ref) o["artifactRef"] = *artifact_ref;
  if (preview_source) {
    // The nested object is built in place. The checked call at the end walks into it, so its
    // strings are tested together with the attachment's own.
    Json p = {{"sourceType", preview_source->source_type}, {"pathOrUrl", preview_source->path_or_url}};
    if (preview_source->mime) p["mime"] = *preview_source->mime;
    o["previewSource"] = std::move(p);
  }
  if (origin) o["origin"] = *origin;
  o["previewable"] = previewable;
  return checked(std::move(o));
}

Status ToolResultAttachment::write_text(std::string& out) const {
  TextObject o(out);
  o.text("artifactKey", artifact_key)
      .enumeration("kind", kind)
      .text_opt("label", label)
      .text_opt("sourceType", source_type)
      .text_opt("pathOrUrl", path_or_url)
      .text_opt("mime", mime)
      .text_opt("imageRef", image_ref)
      .text_opt("artifactRef", artifact_ref);
  if (preview_source) {
    // Adapter that gives the preview source the write_text method that record calls. It holds only
    // a reference, which is enough because it is used up within the one call below.
    struct PreviewText {
      const ToolResultAttachmentPreviewSource& p;
      Status write_text(std::string& s) const {
        TextObject t(s);
        t.text("sourceType", p.source_type).text("pathOrUrl", p.path_or_url).text_opt("mime", p.mime);
        return t.close();
      }
    };
    o.record("previewSource", PreviewText{*preview_source});
  }
  // The chain is split around the nested object so that previewSource lands between artifactRef
  // and origin.
  o.text_opt("origin", origin).boolean("previewable", previewable);
  return o.close();
}

Result<ToolResultAttachment> ToolResultAttachment::from_json(const Json& value) {
  ToolResultAttachment a;
  JsonObjectReader in(value, "struct ToolResultAttachment", {.positional = true});
  // Only artifactKey and kind must be present. previewable may be missing too, although both
  // writers put it in unconditionally.
  in.required("artifactKey", a.artifact_key)
      .required("kind", a.kind)
      .optional("label", a.label)
      .optional("sourceType", a.source_type)
      .optional("pathOrUrl", a.path_or_url)
      .optional("mime", a.mime)
      .optional("imageRef", a.image_ref)
      .optional("artifactRef", a.artifact_ref)
      .optional("previewSource", a.preview_source)
      .optional("origin", a.origin)
      .optional_not_null("previewable", a.previewable);
  return in.finish(std::move(a));
}

// ---- GenericMcpResultPreview ------------------------------------------------------------

Result<Json> GenericMcpResultPreview::serialize() const {
  Json o = Json::object();
  o["primary_payload_kind"] = enum_json_value(primary_payload_kind);
  if (returned_count) o["returned_count"] = *returned_count;
  if (total_count) o["total_count"] = *total_count;
  // An unset has_more is left out while false is written, so a reader can tell "not known" from
  // "no more".
  if (has_more) o["has_more"] = *has_more;
  o["files_followup_allowed"] = files_followup_allowed;
  o["path_handles_count"] = path_handles_count;
  o["semantic_preview"] = semantic_preview;
  return checked(std::move(o));
}

// ---- ImagesAnalyzeBatch -------------------------------------------------------------------

Json ImagesAnalyzeBatch::serialize() const {
  Json o = Json::object();
  o["batch_index"] = batch_index;
  o["batch_count"] = batch_count;
  // An unset total is written as null, where the other records leave an unset member out, so
  // total_in_scope is present either way. Both sides of the conditional are wrapped as Json to
  // give it one type.
  o["total_in_scope"] = total_in_scope ? Json(*total_in_scope) : Json(nullptr);
  o["remaining_count"] = remaining_count;
  o["has_more"] = has_more;
  return o;
}

// ---- ToolResultEnvelopeV2 ---------------------------------------------------------------

Result<Json> ToolResultEnvelopeV2::serialize() const {
  Json o = Json::object();
  // Fails only when one of the two read requests cannot be serialized; the other shared members
  // are first tested by checked at the end.
  if (Status s = put_common(o, *this); !s) return fail(std::move(s.error()));
  if (prompt_view) {
    // The view tests its own text, and its error ends the whole envelope, so no partial value is
    // returned.
    Result<Json> v = prompt_view->serialize();
    if (!v) return fail(std::move(v.error()));
    o["prompt_view"] = std::move(*v);
  }
  if (!path_handles.empty()) o["path_handles"] = json_text_array(path_handles);
  if (!output_paths.empty()) o["output_paths"] = json_text_array(output_paths);
  if (!artifacts.empty()) {
    Json list = Json::array();
    // The list is built on the side and moved in only after each attachment has been serialized;
    // the first failure ends the envelope.
    for (const auto& a : artifacts) {
      Result<Json> v = a.serialize();
      if (!v) return fail(std::move(v.error()));
      list.push_back(std::move(*v));
    }
    o["artifacts"] = std::move(list);
  }
  // The raw payload goes in as it is, whatever its nesting, and derived likewise. The checked call
  // below is the first to test their text.
  if (raw_payload) o["raw_payload"] = *raw_payload;
  if (raw_excerpt) o["raw_excerpt"] = *raw_excerpt;
  if (derived) o["derived"] = *derived;
  if (rehydration_hint) o["rehydration_hint"] = *rehydration_hint;
  return checked(std::move(o));
}

Result<std::string> ToolResultEnvelopeV2::to_json_text() const {
  std::string out;
  TextObject o(out);
  // The order of these calls is the order of the members in the text. The envelope's own members,
  // such as prompt_view and artifacts, stand between shared ones, so the shared ones cannot be
  // written as one block the way put_common does.
  o.text("mode", mode)
      .number("schema_version", schema_version)
      .text_unless_empty("request_id", request_id)
      .text("artifact_ref", artifact_ref)
      .text("tool_name", tool_name)
      .text("tool_call_id", tool_call_id)
      .enumeration("result_category", result_category)
      .text("status", status)
      .json_opt("result_summary", result_summary)
      .record_opt("prompt_view", prompt_view)
      .text("coverage", coverage)
      .enumeration("raw_source", raw_source)
      .enumeration("raw_source_quality", raw_source_quality)
      .enumeration("raw_shape", raw_shape)
      .enumeration("primary_payload_kind", primary_payload_kind)
      .boolean("raw_available", raw_available)
      .boolean("raw_truncated", raw_truncated)
      .number("raw_size_chars", raw_size_chars)
      .boolean("json_pointer_supported", json_pointer_supported)
      .enumeration("preferred_read_source", preferred_read_source)
      .enumeration("preferred_read_quality", preferred_read_quality)
      .enumeration("preferred_read_mode", preferred_read_mode)
      .text("derived_confidence", derived_confidence)
      .boolean("unknown_fields_possible", unknown_fields_possible)
      .texts_unless_empty("available_capabilities", available_capabilities)
      .texts_unless_empty("path_handles", path_handles)
      .texts_unless_empty("output_paths", output_paths)
      .text_opt("display_ref", display_ref)
      .text_opt("recovery_entry_ref", recovery_entry_ref)
      .text_opt("preferred_followup_path_ref", preferred_followup_path_ref)
      .records_unless_empty("artifacts", artifacts)
      .number_opt("returned_count", returned_count)
      .number_opt("total_count", total_count)
      .text_opt("error", error)
      .json_opt("raw_payload", raw_payload)
      .text_opt("raw_excerpt", raw_excerpt)
      .json_opt("derived", derived)
      .text_opt("rehydration_hint", rehydration_hint)
      .record_opt("exact_read_plan", exact_read_plan)
      .record_opt("preferred_read_request", preferred_read_request);
  // On failure the partial text in out is dropped and the first error is returned. A bad string in
  // the prompt view or in an attachment arrives here too, through record_opt and
  // records_unless_empty.
  if (Status s = o.close(); !s) return fail(std::move(s.error()));
  return out;
}

Result<ToolResultEnvelopeV2> ToolResultEnvelopeV2::from_json(const Json& value) {
  ToolResultEnvelopeV2 e;
  JsonObjectReader in(value, "struct ToolResultEnvelopeV2");
  // Shared and own members go through the same reader, so the single finish below settles the
  // outcome for both.
  read_common(in, e);
  in.optional("prompt_view", e.prompt_view)
      .optional_not_null("path_handles", e.path_handles)
      .optional_not_null("output_paths", e.output_paths)
      .optional_not_null("artifacts", e.artifacts)
      .optional("raw_payload", e.raw_payload)
      .optional("raw_excerpt", e.raw_excerpt)
      .optional("derived", e.derived)
      .optional("rehydration_hint", e.rehydration_hint);
  return in.finish(std::move(e));
}

// ---- ToolResultProtocolReceiptV2 --------------------------------------------------------

Result<Json> ToolResultProtocolReceiptV2::serialize() const {
  Json o = Json::object();
  if (Status s = put_common(o, *this); !s) return fail(std::move(s.error()));
  // An empty tier is left out, so a receipt read without the member is written back without it.
  if (!payload_tier.empty()) o["payload_tier"] = payload_tier;
  return checked(std::move(o));
}

Result<std::string> ToolResultProtocolReceiptV2::to_json_text() const {
  std::string out;
  TextObject o(out);
  // Shared members keep the envelope's order, with payload_tier put in right after request_id. A
  // change to that order has to be made in both chains.
  o.text("mode", mode)
      .number("schema_version", schema_version)
      .text_unless_empty("request_id", request_id)
      .text_unless_empty("payload_tier", payload_tier)
      .text("artifact_ref", artifact_ref)
      .text("tool_name", tool_name)
      .text("tool_call_id", tool_call_id)
      .enumeration("result_category", result_category)
      .text("status", status)
      .json_opt("result_summary", result_summary)
      .text("coverage", coverage)
      .enumeration("raw_source", raw_source)
      .enumeration("raw_source_quality", raw_source_quality)
      .enumeration("raw_shape", raw_shape)
      .enumeration("primary_payload_kind", primary_payload_kind)
      .boolean("raw_available", raw_available)
      .boolean("raw_truncated", raw_truncated)
      .number("raw_size_chars", raw_size_chars)
      .boolean("json_pointer_supported", json_pointer_supported)
      .enumeration("preferred_read_source", preferred_read_source)
      .enumeration("preferred_read_quality", preferred_read_quality)
      .enumeration("preferred_read_mode", preferred_read_mode)
      .text("derived_confidence", derived_confidence)
      .boolean("unknown_fields_possible", unknown_fields_possible)
      .texts_unless_empty("available_capabilities", available_capabilities)
      .text_opt("display_ref", display_ref)
      .text_opt("recovery_entry_ref", recovery_entry_ref)
      .text_opt("preferred_followup_path_ref", preferred_followup_path_ref)
      .number_opt("returned_count", returned_count)
      .number_opt("total_count", total_count)
      .text_opt("error", error)
      .record_opt("exact_read_plan", exact_read_plan)
      .record_opt("preferred_read_request", preferred_read_request);
  if (Status s = o.close(); !s) return fail(std::move(s.error()));
  return out;
}

Result<ToolResultProtocolReceiptV2> ToolResultProtocolReceiptV2::from_json(const Json& value) {
  ToolResultProtocolReceiptV2 r;
  r.payload_tier.clear();  // a stored receipt without the member reads with an empty tier
  JsonObjectReader in(value, "struct ToolResultProtocolReceiptV2");
  read_common(in, r);
  // Without the member the tier stays empty and is left out again on writing, and the value
  // written then does not pass is_protocol_receipt_record.
  in.optional_not_null("payload_tier", r.payload_tier);
  return in.finish(std::move(r));
}

// ---- ToolRuntimeStateResult -------------------------------------------------------------

Result<Json> ToolRuntimeStateResult::serialize() const {
  Json o = Json::object();
  o["mode"] = mode;
  o["schema_version"] = schema_version;
  // Written even when empty, unlike the request_id of the envelope and the receipt.
  o["request_id"] = request_id;
  o["tool_name"] = tool_name;
  o["tool_call_id"] = tool_call_id;
  o["result_category"] = enum_json_value(result_category);
  o["status"] = status;
  o["state_kind"] = state_kind;
  o["state_summary"] = state_summary;
  // state is put in as it is; checked then walks the whole of it, since text may sit at any depth.
  o["state"] = state;
  return checked(std::move(o));
}

Result<std::string> ToolRuntimeStateResult::to_json_text() const {
  std::string out;
  TextObject o(out);
  // No member is conditional here: an empty request_id is written as "" and a null state as null,
  // so the text has the same ten members each time.
  o.text("mode", mode)
      .number("schema_version", schema_version)
      .text("request_id", request_id)
      .text("tool_name", tool_name)
      .text("tool_call_id", tool_call_id)
      .enumeration("result_category", result_category)
      .text("status", status)
      .text("state_kind", state_kind)
      .text("state_summary", state_summary)
      .json("state", state);
  if (Status s = o.close(); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace halvet
