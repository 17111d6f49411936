#pragma once
// The shell's own page operations (POST /shell/<module>/<operation>) and the stand-ins for
// what a native window offers a page: staged file drops and a sealed credential store.
// The server has checked the grant and parsed the arguments; these run the operation for
// the calling window and answer with a status and a JSON text (an error as a JSON string).
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"
#include "platform/shell/app.h"

namespace halvet::shell {

struct PageAnswer {
  int status = 200;
  std::string json;  // the result, or the error text as a JSON string
};

// Modules whose operations cannot be carried out without a native window system; a
// granted call is answered 501.
bool is_unavailable_operation(std::string_view module, std::string_view operation);
std::string unavailable_text(std::string_view module, std::string_view operation);

// Runs one granted operation for the window `label`.
PageAnswer run_page_operation(const App& app, std::string_view label, std::string_view module,
                              std::string_view operation, const nlohmann::json& args);

// The address check of shell.open: mailto, tel, http and https only, the scheme's prefix
// followed by a word character and at least one more character.
bool is_openable_address(std::string_view address);

// The safe last segment of a dropped file's name; fails on an empty name, ".", "..", NUL
// or a name that is nothing but separators.
Result<std::string> drop_file_name(std::string_view name);

// Where one dropped file is written: a new random 0700 folder under the drop folder, a
// temporary name while the bytes arrive, and the final name once they are all there.
struct DropTarget {
  std::filesystem::path folder;
  std::filesystem::path partial;  // the temporary name
  std::filesystem::path final_path;
};

// Where drops go: the services' drop_dir when set, else <app data>/drops.
Result<std::filesystem::path> drop_root(const App& app);
// At start, before any page runs: the drops a killed run never finished. In each folder
// below `root`, the temporary files (parse_atomic_temp_name's forms and ".<6 hex>.partial"
// of earlier versions) are removed, and a folder left empty goes too. Links are not
// followed. Returns how many files were removed.
std::size_t remove_unfinished_drops(const std::filesystem::path& root);

// Creates the drop's folder (the name is checked with drop_file_name).
Result<DropTarget> prepare_drop(const App& app, std::string_view name);
// Moves the complete file to its final name (0600) and answers its absolute path.
Result<std::string> finish_drop(const DropTarget& target);
// Removes the drop's folder with whatever arrived.
void abandon_drop(const DropTarget& target);

// The three together for bytes already in memory.
Result<std::string> stage_dropped_file(const App& app, std::string_view name, std::string_view bytes);

// credentials get/set/remove: {name[, value]}.
PageAnswer run_credential_operation(const App& app, std::string_view operation, const nlohmann::json& args);

}  // namespace halvet::shell
