/*
 * Generates a shell script that stands in for the uv executable and reads back what its runs
 * recorded. The constructor fixes the script text and puts its canned output in the record
 * directory; the text can then be written out alone or inside a bootstrap bundle. A run of the
 * script creates a numbered call directory with its arguments, environment and working directory,
 * then acts out the scripted effects. Reading the calls parses those directories, so the record
 * directory is the only link between the processes.
 */
#include "support/fake_uv.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "runtime/app_paths.h"

namespace halvet::testing {

namespace fs = std::filesystem;

namespace {

// Makes one shell word: a quote inside closes the string, adds an escaped quote and reopens it, so
// it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// NUL ends an item rather than separating items, so bytes after the last NUL are dropped and empty
// items are kept.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

FakeUv::FakeUv(fs::path record_dir, FakeUvScript script) : record_dir_(std::move(record_dir)) {
  fs::create_directories(record_dir_);
  write_bytes(record_dir_ / "stderr.txt", script.stderr_text);
  // Absolute, because the script may run from another working directory.
  const std::string dir = quoted(fs::absolute(record_dir_).string());
  text_ = "#!/bin/sh\n";
  text_ += "dir=" + dir + "\n";
  // The count of existing call directories is the next number, so the first run writes call-0.
  text_ += "n=$(ls -d \"$dir\"/call-* 2>/dev/null | wc -l)\n";
  text_ += "mkdir \"$dir/call-$n\"\n";
  text_ += "printf '%s\\0' \"$@\" > \"$dir/call-$n/args\"\n";
  text_ += "env -0 > \"$dir/call-$n/env\"\n";
  text_ += "pwd -P > \"$dir/call-$n/cwd\"\n";
  if (script.install_version) {
    text_ += "py=\"$UV_PYTHON_INSTALL_DIR/cpython-" + *script.install_version + "-linux-x86_64-gnu/bin\"\n";
    text_ += "mkdir -p \"$py\" && printf '#!/bin/sh\\n' > \"$py/python3\" && chmod 755 \"$py/python3\"\n";
  }
  if (script.compile_output) {
    write_bytes(record_dir_ / "compile.txt", *script.compile_output);
    // Matches only the -o form, with the output path fourth and the input fifth; the input is
    // copied before the output is written.
    text_ += "if [ \"$1 $2 $3\" = \"pip compile -o\" ]; then cp \"$5\" \"$dir/call-$n/compile_input\"; "
             "cat \"$dir/compile.txt\" > \"$4\"; fi\n";
  }
  if (script.lay_out_envs) {
    // The sync branch takes the environment from two levels above the python path in $4 and cuts
    // each requirement at its first specifier character: foo==2.1 yields foo-1.0.dist-info. Its
    // loop reuses n, so anything written to call-$n has to come earlier in the script.
    text_ += "case \"$1 $2\" in\n"
             "'venv --python') mkdir -p \"$4/bin\" \"$4/lib/python3/site-packages\" && "
             "printf '#!/bin/sh\\n' > \"$4/bin/python\" && chmod 755 \"$4/bin/python\" ;;\n"
             "'pip sync') env=$(dirname \"$(dirname \"$4\")\"); "
             "for n in $(sed -e 's/[=<>!~;[ ].*//' -e '/^#/d' \"$5\"); do "
             "mkdir -p \"$env/lib/python3/site-packages/$n-1.0.dist-info\"; done ;;\n"
             "'pip compile') [ \"$3\" = -c ] && cp \"$9\" \"$8\" ;;\n"
             "esac\n";
  }
  if (!script.fail_only.empty()) {
    // Other subcommands leave here with status 0 and no stderr, after being recorded and having
    // had their effects.
    text_ += "[ \"$1 $2\" = " + (quoted)(script.fail_only) + " ] || exit 0\n";
  }
  text_ += "cat \"$dir/stderr.txt\" >&2\n";
  text_ += "exit " + std::to_string(script.exit_code) + "\n";
}

void FakeUv::write_to(const fs::path& path) const {
  write_bytes(path, text_);
  ::chmod(path.c_str(), 0755);
}

void FakeUv::write_bundle(const fs::path& resource_dir, const std::map<std::string, std::string>& overrides) const {
  const fs::path dir = resource_dir / "runtime-bootstrap" / std::string(kRuntimeTarget);
  write_to(dir / "uv");
  // The hash is taken from the script just written, so write_to has to run first.
  nlohmann::ordered_json manifest = {{"uv_version", "fake-uv 1.0"},
                                     {"target_triple", std::string(kRuntimeTarget)},
                                     {"sha256", *sha256_file_hex(dir / "uv")},
                                     {"source", "tests"},
                                     {"built_at", "2026-12-19T00:00:00+00:00"}};
  // Applied last, so an override can replace even the computed sha256.
  for (const auto& [key, value] : overrides) manifest[key] = value;
  write_bytes(dir / "manifest.json", manifest.dump(2));
}

std::vector<FakeUvCall> FakeUv::calls() const {
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(record_dir_)) {
    if (entry.path().filename().string().starts_with("call-")) dirs.push_back(entry.path());
  }
  // Compares the numbers after "call-", since as text call-10 would sort before call-2.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.filename().string().substr(5)) < std::stoi(b.filename().string().substr(5));
  });
  std::vector<FakeUvCall> out;
  for (const auto& dir : dirs) {
    FakeUvCall call{.args = split_nul(read_all(dir / "args"))};
    call.cwd = read_all(dir / "cwd");
    if (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
    for (const auto& line : split_nul(read_all(dir / "env"))) {
      // Splits at the first '=' only, so A=b=c gives A the value b=c.
      auto eq = line.find('=');
      if (eq != std::string::npos) call.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (fs::exists(dir / "compile_input")) call.compile_input = read_all(dir / "compile_input");
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace halvet::testing
