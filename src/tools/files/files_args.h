#pragma once
// The argument records of the files tool, read strictly from the model's argument value:
// keys compared exactly and walked in byte order (so the first offending key decides the
// error), unknown keys skipped unseen, null as absent for optional fields, no conversion
// between kinds. Errors use the record readers' texts ("missing field `action`",
// "invalid type: floating point `10.0`, expected usize", ...).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/results/artifact_lineage.h"

namespace halvet {

struct FsArgs {
  std::string action;
  std::string path_ref;
  std::optional<std::string> dest_ref;
  std::optional<std::string> content;
  std::optional<std::string> source_ref;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> source;
  std::optional<std::string> json_pointer;
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> lines;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> end_offset;
  std::optional<bool> recursive;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> context_before;
  std::optional<std::uint64_t> context_after;
  std::optional<std::uint64_t> max_matches;
};

struct BeginWriteArgs {
  std::string path_ref;
  std::optional<std::string> content_type;
  std::optional<std::string> source_ref;
  ArtifactLineageArgs lineage;
};

struct AppendWriteArgs {
  std::string write_id;
  std::string content;
  std::uint64_t sequence = 0;
};

struct FinishWriteArgs {
  std::string write_id;
  std::optional<std::string> expected_sha256;
};

struct AbortWriteArgs {
  std::string write_id;
};

// An object, or an array of the 17 fields in table order ("invalid length N, expected
// struct FsArgs with 17 elements" / "... expected fewer elements in array"); any other
// value fails "invalid type: ..., expected struct FsArgs".
Result<FsArgs> parse_fs_args(const Json& value);
// Objects only; the lineage keys are read after path_ref was found present.
Result<BeginWriteArgs> parse_begin_write_args(const Json& value);
Result<AppendWriteArgs> parse_append_write_args(const Json& value);
Result<FinishWriteArgs> parse_finish_write_args(const Json& value);
Result<AbortWriteArgs> parse_abort_write_args(const Json& value);

// The `action` member when it is a string, else "unknown".
std::string files_log_action(const Json& arguments);

}  // namespace halvet
