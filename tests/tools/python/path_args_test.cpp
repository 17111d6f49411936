// The script's argument vector from structured args: intents declared or inferred from the
// flag, handles resolved, write bindings keyed, and the payload handle failures become.
#include "tools/python/path_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/python/python_run_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Kind = PythonArgValueKind;

// Without a flag the argument is positional. Without an intent, build_python_argv has to infer it
// from the flag or fail.
PythonRunArg path_arg(std::optional<std::string> flag, std::string value,
                      std::optional<FsPathIntent> intent = std::nullopt) {
  return PythonRunArg{std::move(flag), std::move(value), intent, Kind::path};
}

class PythonArgvTest : public testing::PythonRunTest {
 protected:
  // A successful build returns a marker text, so an unexpected success shows up as a plain
  // mismatch and the error of a good result is never read.
  std::string error_of(const std::vector<PythonRunArg>& args) {
    auto built = build_python_argv(rt_, args);
    return built ? std::string("<built>") : built.error();
  }
};

// Matching ignores case. When a flag points both ways, write wins: --dataset is a read, but
// --data-output is a write. A flag of dashes alone offers no word to go by.
TEST_F(PythonArgvTest, IntentFromTheFlagsWords) {
  const struct {
    const char* flag;
    std::optional<FsPathIntent> intent;
  } cases[] = {
      {"--output-dir", FsPathIntent::write}, {"--input", FsPathIntent::read},  {"--layout", FsPathIntent::write},
      {"--data-output", FsPathIntent::write}, {"--Input", FsPathIntent::read}, {"--threshold", std::nullopt},
      {"---", std::nullopt},                 {"--dataset", FsPathIntent::read}, {"-LOG", FsPathIntent::write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(intent_from_flag(c.flag), c.intent);
  }
}

TEST_F(PythonArgvTest, ArgvInOrderWithBindingsForWrites) {
  put("in.csv");
  // The handle has to be registered before the build, since @skillws:demo/b.csv is resolved
  // against this folder.
  add_handle("@skillws:demo", root() / "ws");
  // Flags and values are trimmed at the ends, but the blank inside "Q3 report" stays and the text
  // remains a single argument.
  auto built = build_python_argv(
      rt_, {{" -v ", std::nullopt, std::nullopt, Kind::flag},
            path_arg("--input", "@session/in.csv"),
            {"--name", "  Q3 report  ", std::nullopt, Kind::literal},
            {std::nullopt, "@unknown/x", std::nullopt, Kind::literal},  // not a handle root: passed as text
            path_arg("--out", "@session/a/o.csv"),
            path_arg("--out", "@skillws:demo/b.csv"),
            path_arg(std::nullopt, "@session/p.csv", FsPathIntent::write),
            path_arg("---", "@session/q.csv", FsPathIntent::write)});
  ASSERT_TRUE(built) << built.error();
  const std::string s = session().string();
  EXPECT_EQ(built->argv, (std::vector<std::string>{"-v", "--input", s + "/in.csv", "--name", "Q3 report", "@unknown/x",
                                                    "--out", s + "/a/o.csv", "--out", (root() / "ws/b.csv").string(),
                                                    s + "/p.csv", "---", s + "/q.csv"}));
  // Each write gives a binding of key, resolved path and the root of its handle; the read from
  // --input gives none. The second --out collides and becomes out_2. The positional write is the
  // seventh argument, hence output_7, and "---" has no usable characters, so its key is item.
  EXPECT_EQ(built->bindings, (std::vector<PythonOutputBinding>{
                                 {"out", session() / "a/o.csv", session()},
                                 {"out_2", root() / "ws/b.csv", root() / "ws"},
                                 {"output_7", session() / "p.csv", session()},
                                 {"item", session() / "q.csv", session()},
                             }));
  EXPECT_FALSE(fs::exists(session() / "a"));  // nothing is created
}

// The number is the place in the whole argument list, not among the writes: -q is 1, the first two
// paths are 2 and 3, -x is 4 and the last path is 5.
TEST_F(PythonArgvTest, PositionalWriteKeysCountFromOne) {
  auto built = build_python_argv(rt_, {{"-q", std::nullopt, std::nullopt, Kind::flag},
                                       path_arg(std::nullopt, "@session/a", FsPathIntent::write),
                                       path_arg(std::nullopt, "@session/b", FsPathIntent::write),
                                       {"-x", std::nullopt, std::nullopt, Kind::flag},
                                       path_arg(std::nullopt, "@session/c", FsPathIntent::write)});
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> keys;
  for (const auto& b : built->bindings) keys.push_back(b.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"output_2", "output_3", "output_5"}));
}

// Each row is built alone, so the error can come from that argument only. The messages quote
// trimmed text, as with " session/a.csv " and " --threshold ", and a path without a flag is named
// <positional-path>.
TEST_F(PythonArgvTest, FailuresNameTheirArgument) {
  const std::string schema = "PYTHON_ARGS_SCHEMA_ERROR: ";
  const struct {
    PythonRunArg arg;
    std::string error;
  } cases[] = {
      {{"  ", std::nullopt, std::nullopt, Kind::flag}, schema + "value_kind='flag' requires non-empty flag"},
      {{"--x", std::nullopt, std::nullopt, Kind::literal}, schema + "value_ref must be non-empty for path/literal args"},
      {{"--x", "   ", std::nullopt, Kind::literal}, schema + "value_ref must be non-empty for path/literal args"},
      {path_arg("--in", " "), schema + "value_ref must be non-empty for path/literal args"},
      {path_arg("--in", " session/a.csv "),
       "PATH_HANDLE_REQUIRED: path argument 'session/a.csv' must use a handle reference"},
      {path_arg(std::nullopt, "@session/a.csv"),
       "PYTHON_ARGS_INTENT_REQUIRED: path argument '<positional-path>' must declare path_intent='read' or 'write'"},
      {path_arg(" --threshold ", "@session/a.csv"),
       "PYTHON_ARGS_INTENT_REQUIRED: path argument '--threshold' must declare path_intent='read' or 'write'"},
      {path_arg("---", "@session/a.csv"),
       "PYTHON_ARGS_INTENT_REQUIRED: path argument '---' must declare path_intent='read' or 'write'"},
      // A literal naming @session is a path argument and needs an intent.
      {{std::nullopt, "@session/a.csv", std::nullopt, Kind::literal},
       "PYTHON_ARGS_INTENT_REQUIRED: path argument '<positional-path>' must declare path_intent='read' or 'write'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of({c.arg}), c.error);
  }
  // The resolver's own failures pass unchanged.
  const std::string unknown = error_of({path_arg("--out", "@nowhere/x.csv")});
  // The code is searched for within the text, so the rest of the resolver's wording can change
  // without breaking the test.
  EXPECT_NE(unknown.find("PATH_HANDLE_NOT_FOUND"), std::string::npos) << unknown;
  // The parent step would leave the session folder, so the handle is refused although its root is
  // known.
  const std::string escape = error_of({path_arg("--out", "@session/../x.csv")});
  EXPECT_NE(escape.find("PATH_HANDLE_SCOPE_VIOLATION"), std::string::npos) << escape;
}

TEST_F(PythonArgvTest, HandleFailuresBecomeThePayloadOthersStayPlain) {
  const std::string hint = "All path-like python.run args must use handle references produced earlier in the turn.";
  const std::string text = "PATH_HANDLE_NOT_FOUND: write scope root for '@x/y' is not registered";
  // The code in front of the colon fills both error and error_code, while reason keeps the full
  // text, code included.
  const Json payload = Json::parse(path_arg_error_payload(text));
  EXPECT_EQ(payload, (Json{{"error", "PATH_HANDLE_NOT_FOUND"},
                           {"error_code", "PATH_HANDLE_NOT_FOUND"},
                           {"reason", text},
                           {"hint", hint},
                           {"retryable", false}}));
  // A resolver failure that is itself a JSON object keeps its code.
  const std::string resolver = error_of({path_arg("--out", "@nowhere/x.csv")});
  // The resolver's error goes into reason whole, so no detail is lost in the wrapping.
  EXPECT_EQ(Json::parse(path_arg_error_payload(resolver))["reason"], resolver);
  // These come back unchanged. Containing PATH_HANDLE is not enough: in the second text it sits
  // inside a longer code, and in the last one no specific failure follows it.
  for (const char* plain : {"PYTHON_ARGS_INTENT_REQUIRED: path argument '--t' must declare path_intent='read' or 'write'",
                            "SKILL_MENTION_PATH_HANDLE_MISUSE: x", "no code here", "PATH_HANDLE: short"}) {
    EXPECT_EQ(path_arg_error_payload(plain), plain);
  }
}

}  // namespace
}  // namespace halvet
