#pragma once
// Static inspection of a script a tool is about to run: per-line risk rules (fixed marker
// lists, seven patterns and a few word tests, with a little Python syntax: imports, file
// writes and command strings bound to variables) and the report built from one file's
// first 64 KiB, with a redacted excerpt for a reviewer.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

enum class ScriptLanguage { python, javascript, shell, generic };

std::string_view script_language_name(ScriptLanguage language);
// By the file name's extension (ASCII case ignored); none for any other file.
std::optional<ScriptLanguage> script_language_for_path(const std::filesystem::path& path);

inline constexpr std::size_t kScriptScanLimit = 65536;

struct ScriptBinding {
  std::string line;      // the assigning line as written
  std::string category;  // "destructive_operation" or "file_mutation"
};

// What one inspection gathers, line by line.
struct ScriptScanState {
  std::set<std::string> imports, urls, file_reads, file_writes;
  Json markers = Json::array();  // ScriptRiskMarker objects in recording order
  Json facts = Json::array();    // ScriptRiskFact objects in recording order
  std::set<std::pair<std::string, std::string>> marker_seen;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> fact_seen;
  std::map<std::string, ScriptBinding> bindings;  // lower-cased variable name → command string
  // The last evidence made and its text: a line records several markers with the same text.
  std::string evidence_source, evidence;
  // Python writes as written (each target's source text), and whether a line writes, or may
  // write, in a way whose target cannot be placed; pathlib calls whose name a str or dict
  // method shares count only when pathlib is imported.
  std::vector<std::string> write_targets;
  bool write_unplaced = false;
  bool pathlib_ambiguous_write = false;
  // What a write target's names may stand for: each plain `name = value` as written, the
  // names bound any other way (loops, parameters, imports as, tuple targets, augmented
  // assignments), whether names can be set out of sight (globals(), setattr, ...), and
  // whether `os` is used for anything but path arithmetic and environment reads.
  std::map<std::string, std::vector<std::string>> name_values;
  std::set<std::string> rebound_names;
  bool names_dynamic = false;
  bool os_unsafe = false;
  // Brackets left open by the lines so far, and whether the last line ended in a backslash:
  // the next line continues a statement whose start the scan has already read.
  // `statement_binds`: the statement being continued opened as a binding form.
  int open_brackets = 0;
  bool line_continues = false;
  bool statement_binds = false;
};

// Where a script's writes stay in the session: relative targets resolve against `cwd`; a
// target is inside when it lies below one of `roots` with no hidden component below the
// root, and not in `data_root` outside `session_folder` (nor on the session's own record).
// `output_dir` is the folder the run puts in HALVET_PYTHON_OUTPUT_DIR, when it sets one.
struct ScriptWriteContext {
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> roots;
  std::filesystem::path session_folder;
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> output_dir;
};

inline constexpr std::string_view kScriptOutputDirVariable = "HALVET_PYTHON_OUTPUT_DIR";

// Whether a write target, as the script wrote it, is one plain string literal naming a
// place inside the context.
bool script_write_target_inside(std::string_view literal, const ScriptWriteContext& context);

// Runs the line rules over one trimmed line.
void scan_script_line(ScriptLanguage language, std::size_t line_no, std::string_view line, ScriptScanState& state);
void record_risk_marker(ScriptScanState& state, std::string_view category, std::size_t line_no, std::string_view text);
void record_risk_fact(ScriptScanState& state, std::string_view kind, std::string_view category,
                      std::string_view context, std::size_t line_no, std::string_view text);

// Values assigned to token, secret, password or api key, and key-like literals, become
// "[REDACTED_SECRET]".
std::string redact_script_secrets(std::string_view text);

bool has_call_word(std::string_view text, std::string_view name);
bool has_shell_word(std::string_view text, std::string_view word);
bool has_recursive_force_rm(std::string_view text);
bool reads_only_own_env_names(std::string_view line, std::string_view lower);
std::optional<std::string> classify_command_literal(std::string_view text);
std::string blank_string_literals(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_simple_assignment(std::string_view line);
std::optional<std::string> assigned_string_variable(std::string_view line);

// None for a file that is no recognised script; else the report, or the error text of a
// file that cannot be opened or read. Reads at most 65,537 bytes. The report's
// "write_scope" is "none" only for a Python script that imports only modules that cannot
// write, spawn or connect (and `os` used only for os.path and environment reads) and opens
// files only to read; "workspace" when its every write opens a target inside `writes`
// that the scan can spell out: literals, the run's output folder read from the
// environment, os.path.join, Path(...), "/" on a Path and "+", and names assigned once to
// such a value; "outside" for anything else (any other language, a script the scan did
// not finish, a write it cannot place, no `writes`).
Result<std::optional<Json>> inspect_script(const std::filesystem::path& path,
                                           const ScriptWriteContext* writes = nullptr);

// Puts the outcome of inspect_script into a proposal object: the report with "path" under
// "script_inspection", or {"error" (cut to 300 characters), "path"} under
// "script_inspection_unavailable". Returns false, adding nothing, for a file that is no
// recognised script.
bool attach_script_inspection(Json& proposal, const std::filesystem::path& path,
                              const ScriptWriteContext* writes = nullptr);

// Modules inspected with a script at most; more leave the merged report truncated.
inline constexpr std::size_t kInspectedModuleLimit = 64;

// Folds the inspection of each module the script can import into the proposal's
// "script_inspection": the risk flags and "truncated" are or-ed, the path, import and URL
// sets joined, the markers and facts appended with their "path", and the excerpt of a module
// with markers added. A module that cannot be read makes the inspection unavailable.
void merge_module_inspections(Json& proposal, const std::vector<std::filesystem::path>& modules);

}  // namespace halvet
