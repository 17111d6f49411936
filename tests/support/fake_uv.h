#pragma once
// A fake package tool for the runtime manager's tests: a shell script that records each
// call's arguments and environment, writes a scripted standard error, optionally lays out
// an interpreter folder as "python install" would, and exits with a scripted code.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvet::testing {

struct FakeUvScript {
  int exit_code = 0;
  std::string stderr_text;
  // When set, each call creates $UV_PYTHON_INSTALL_DIR/cpython-<value>-linux-x86_64-gnu/bin/python3.
  std::optional<std::string> install_version;
  // When set, "pip compile -o OUT IN" writes it to OUT (also on a failing exit) and keeps a
  // copy of IN as the call's `compile_input`.
  std::optional<std::string> compile_output;
  // Acts on environments as the real tool would, enough for the runtime's checks: "venv
  // --python P DIR" makes DIR/bin/python and a site-packages folder, "pip sync --python
  // PY FILE" records a dist-info folder per name of FILE, and "pip compile -c L --python
  // PY -o OUT IN" copies IN to OUT.
  bool lay_out_envs = false;
  // When set, exit_code and stderr_text apply only to calls whose first two arguments,
  // joined by a blank, equal it ("pip sync"); every other call succeeds.
  std::string fail_only;
};

struct FakeUvCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<std::string> compile_input;
};

class FakeUv {
 public:
  // Records under `record_dir` (created); the script text embeds that absolute folder, so
  // a copy of the script records there too.
  explicit FakeUv(std::filesystem::path record_dir, FakeUvScript script = {});

  // The script's bytes, and the script written to `path` with mode 0755.
  const std::string& text() const { return text_; }
  void write_to(const std::filesystem::path& path) const;

  // A resource folder holding runtime-bootstrap/<target>/uv and a manifest.json naming its
  // digest (fields may be overridden), as the build lays out the bundled tool.
  void write_bundle(const std::filesystem::path& resource_dir,
                    const std::map<std::string, std::string>& manifest_overrides = {}) const;

  std::vector<FakeUvCall> calls() const;

 private:
  std::filesystem::path record_dir_;
  std::string text_;
};

}  // namespace halvet::testing
