/*
 * Turns the JSON arguments of a files tool call into typed records, stopping at the first error.
 * FsArgs is table-driven: one ordered list of keys and readers serves both the object form, looked
 * up by key, and the array form, read by position. The write-call parsers name their keys
 * directly. The field readers judge a single value, while seen flags record whether a required key
 * came at all. The object parsers check those flags after reading, so a value of the wrong kind is
 * reported before a missing key.
 */
#include "tools/files/files_args.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "infra/json_records.h"

namespace halvet {
namespace {

// The expected text of a count: the machine-word type for FsArgs, u64 for `sequence`.
constexpr std::string_view kWordCount = "usize";
constexpr std::string_view kU64Count = "u64";

// Null leaves `out` as it was, so an optional field sent as null ends up like one that was not
// sent. Any other non-string fails: the number 7 is not turned into "7".
Status read_text_field(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return fail(json_invalid_type(v, "a string"));
  out = v.get<std::string>();
  return ok();
}

// `present` is set only once a string has been stored, and an empty string counts as present. Null
// fails here, unlike in read_text_field.
Status read_required_text(const Json& v, std::string& out, bool& present) {
  if (!v.is_string()) return fail(json_invalid_type(v, "a string"));
  out = v.get<std::string>();
  present = true;
  return ok();
}

// The number goes into a local first, so `out` stays untouched when it is refused. `what` is
// passed on as the expected kind for the error text; the upper bound is UINT64_MAX whichever name
// is given.
Status read_count_field(const Json& v, std::optional<std::uint64_t>& out, std::string_view what) {
  if (v.is_null()) return ok();
  std::uint64_t n = 0;
  if (Status s = json_detail::read_unsigned(v, n, UINT64_MAX, what); !s) return s;
  out = n;
  return ok();
}

// Only JSON true and false are taken: 0, 1 and "true" fail.
Status read_flag_field(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) return ok();
  if (!v.is_boolean()) return fail(json_invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return ok();
}

// The fields of FsArgs in table order, each with its reader.
struct FsArgsField {
  std::string_view key;
  std::function<Status(const Json&, FsArgs&, bool& action_seen, bool& path_seen)> read;
};

// The order of the entries is the order of the array form, so moving or inserting one changes what
// each later position means. The array size and the "17 elements" text in parse_fs_args_array have
// to change along with the table.
const std::array<FsArgsField, 17>& fs_args_fields() {
  using A = FsArgs;
  // Built on the first call and kept for the life of the program, so the entry pointers that
  // fs_args_field hands out stay valid.
  static const std::array<FsArgsField, 17> fields = {{
      {"action", [](const Json& v, A& a, bool& seen, bool&) { return read_required_text(v, a.action, seen); }},
      {"path_ref", [](const Json& v, A& a, bool&, bool& seen) { return read_required_text(v, a.path_ref, seen); }},
      {"dest_ref", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.dest_ref); }},
      {"content", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.content); }},
      {"source_ref", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.source_ref); }},
      {"artifact_ref", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.artifact_ref); }},
      {"source", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.source); }},
      {"json_pointer", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.json_pointer); }},
      {"pattern", [](const Json& v, A& a, bool&, bool&) { return read_text_field(v, a.pattern); }},
      {"lines", [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.lines, kWordCount); }},
      {"offset", [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.offset, kWordCount); }},
      {"end_offset", [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.end_offset, kWordCount); }},
      {"recursive", [](const Json& v, A& a, bool&, bool&) { return read_flag_field(v, a.recursive); }},
      {"max_depth", [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.max_depth, kWordCount); }},
      {"context_before",
       [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.context_before, kWordCount); }},
      {"context_after",
       [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.context_after, kWordCount); }},
      {"max_matches", [](const Json& v, A& a, bool&, bool&) { return read_count_field(v, a.max_matches, kWordCount); }},
  }};
  return fields;
}

const FsArgsField* fs_args_field(std::string_view key) {
  for (const FsArgsField& field : fs_args_fields()) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// The seen flags are filled but not checked here: positions 0 and 1 hold action and path_ref, and
// their readers already fail on anything but a string.
Result<FsArgs> parse_fs_args_array(const Json& value) {
  const auto& fields = fs_args_fields();
  FsArgs args;
  bool action_seen = false;
  bool path_seen = false;
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The length is checked per position, so an earlier bad value wins over a short array: ["cat",
    // 5] fails on the 5, while ["cat", "a"] fails with length 2. Optional positions must therefore
    // be sent too, as null if unused.
    if (i >= n) return fail(json_invalid_length(n, "struct FsArgs with 17 elements"));
    if (Status s = fields[i].read(value[i], args, action_seen, path_seen); !s) return fail(std::move(s.error()));
  }
  // Surplus elements are noticed only after all 17 fields were read, so a wrong kind among those
  // is reported first.
  if (n > fields.size()) return fail(json_invalid_length(n, "fewer elements in array"));
  return args;
}

}  // namespace

Result<FsArgs> parse_fs_args(const Json& value) {
  if (value.is_array()) return parse_fs_args_array(value);
  if (!value.is_object()) return fail(json_invalid_type(value, "struct FsArgs"));
  FsArgs args;
  bool action_seen = false;
  bool path_seen = false;
  for (const auto& [key, member] : value.items()) {
    const FsArgsField* field = fs_args_field(key);
    // An unknown key is passed over whatever its value, so it cannot cause an error.
    if (field == nullptr) continue;
    if (Status s = field->read(member, args, action_seen, path_seen); !s) return fail(std::move(s.error()));
  }
  if (!action_seen) return fail(json_missing_field("action"));
  if (!path_seen) return fail(json_missing_field("path_ref"));
  return args;
}

Result<BeginWriteArgs> parse_begin_write_args(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "struct BeginWriteArgs"));
  BeginWriteArgs args;
  bool path_seen = false;
  Json rest = Json::object();
  for (const auto& [key, member] : value.items()) {
    Status s = ok();
    if (key == "path_ref") {
      s = read_required_text(member, args.path_ref, path_seen);
    } else if (key == "content_type") {
      s = read_text_field(member, args.content_type);
    } else if (key == "source_ref") {
      s = read_text_field(member, args.source_ref);
    } else {
      // Keys not claimed above are collected for the lineage reader instead of being dropped.
      // `source_ref` is claimed by this record, so it does not reach the lineage reader through
      // `rest`.
      rest[key] = member;
      continue;
    }
    if (!s) return fail(std::move(s.error()));
  }
  if (!path_seen) return fail(json_missing_field("path_ref"));
  // Runs after the path_ref check, so a call with both a missing path_ref and bad lineage reports
  // the missing field.
  Result<ArtifactLineageArgs> lineage = ArtifactLineageArgs::from_json(rest);
  if (!lineage) return fail(std::move(lineage.error()));
  args.lineage = std::move(*lineage);
  return args;
}

Result<AppendWriteArgs> parse_append_write_args(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "struct AppendWriteArgs"));
  AppendWriteArgs args;
  bool id_seen = false;
  bool content_seen = false;
  std::optional<std::uint64_t> sequence;
  for (const auto& [key, member] : value.items()) {
    Status s = ok();
    if (key == "write_id") {
      s = read_required_text(member, args.write_id, id_seen);
    } else if (key == "content") {
      s = read_required_text(member, args.content, content_seen);
    } else if (key == "sequence") {
      // read_count_field takes null as absent, which would end in "missing field `sequence`"
      // below. The field is required, so null is refused here as a wrong kind instead.
      if (member.is_null()) {
        s = fail(json_invalid_type(member, kU64Count));
      } else {
        s = read_count_field(member, sequence, kU64Count);
      }
    } else {
      continue;
    }
    if (!s) return fail(std::move(s.error()));
  }
  if (!id_seen) return fail(json_missing_field("write_id"));
  if (!content_seen) return fail(json_missing_field("content"));
  // Held as an optional until now so that a sent 0 can be told from no sequence at all;
  // AppendWriteArgs itself defaults to 0.
  if (!sequence) return fail(json_missing_field("sequence"));
  args.sequence = *sequence;
  return args;
}

Result<FinishWriteArgs> parse_finish_write_args(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "struct FinishWriteArgs"));
  FinishWriteArgs args;
  bool id_seen = false;
  for (const auto& [key, member] : value.items()) {
    Status s = ok();
    if (key == "write_id") {
      s = read_required_text(member, args.write_id, id_seen);
    } else if (key == "expected_sha256") {
      // Any string is stored as it came; neither its length nor its hex form is checked here.
      s = read_text_field(member, args.expected_sha256);
    } else {
      continue;
    }
    if (!s) return fail(std::move(s.error()));
  }
  if (!id_seen) return fail(json_missing_field("write_id"));
  return args;
}

Result<AbortWriteArgs> parse_abort_write_args(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "struct AbortWriteArgs"));
  AbortWriteArgs args;
  bool id_seen = false;
  // With a single key there is nothing to walk. A null write_id fails as a wrong kind, and only an
  // absent one as a missing field.
  if (const Json* id = json_member(value, "write_id")) {
    if (Status s = read_required_text(*id, args.write_id, id_seen); !s) return fail(std::move(s.error()));
  }
  if (!id_seen) return fail(json_missing_field("write_id"));
  return args;
}

// Does not go through the parsers, so arguments they refuse still get a label: {"action": 7} gives
// "unknown".
std::string files_log_action(const Json& arguments) {
  const Json* action = json_member(arguments, "action");
  if (action != nullptr && action->is_string()) return action->get<std::string>();
  return "unknown";
}

}  // namespace halvet
