/*
 * Writes small settings files into a temporary folder, applies them to the process environment and
 * compares the variables and the returned status with what each case expects. Most tests are
 * tables of cases that the fixture's run method takes one by one. Lines take effect as they are
 * read, so a case with an error also states which variables were set before the bad line and which
 * stay unset. The last test goes through load_env_file instead, which returns a bool and writes
 * the reason for a refusal to the log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "infra/env_file.h"
#include "infra/environment.h"
#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The index counts characters from 0, but its base depends on the error. For a bad character in a
// value it counts from the start of the value: in "ENVT_Y=a b" the b is at 2. For a bad name it
// counts from the start of the line: in "ENVT-X=1" the dash is at 4.
std::string parse_error(int index) {
  return "Error parsing line: '[redacted]', error at line index: " + std::to_string(index);
}

struct EnvCase {
  const char* name;
  std::string file;
  Vars inherited;  // set before loading
  Vars expected;   // after loading; nullopt means unset
  // Rows that leave this out must load without error.
  std::optional<std::string> error = std::nullopt;
};

// Each case runs against its own file with every variable it names restored afterwards.
class EnvFileTest : public ::testing::Test {
 protected:
  void run(const EnvCase& c) {
    SCOPED_TRACE(c.name);
    // A set, so that a name found in both lists gets one guard. A second guard would remember the
    // name as unset, and if it were destroyed last it would leave it unset instead of restoring
    // the value from before the case.
    std::set<std::string> names;
    for (const auto& [name, value] : c.inherited) names.insert(name);
    for (const auto& [name, value] : c.expected) names.insert(name);
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    // Each name starts unset, so a value from the outer environment cannot make a case pass. A
    // variable that a file sets but neither list names is not restored, so new cases should list
    // every name they set.
    for (const auto& name : names) scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.inherited) {
      if (value) env_set(name, *value);
    }

    const auto path = dir_.path() / ".env";
    {
      // Binary mode keeps \r\n and odd bytes as the case gives them, and trunc clears the file
      // left by the previous case. The inner block closes the stream, so the text is on disk
      // before it is read.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.file;
    }
    const Status status = apply_env_file(path);
    if (c.error) {
      // A failed ASSERT leaves just this run; the guards still restore the variables and the
      // caller's loop goes on to the next case.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error();
    }
    // Checked after errors too, since the lines before the bad one have already been applied.
    // nullopt and an empty string are different results here.
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(env_get(name), value) << name;
    }
  }

  testing::TempDir dir_;
};

TEST_F(EnvFileTest, DefinitionsAndQuoting) {
  // A \r is dropped where it ends a line but kept inside an open quote: 'a\r\nb' keeps both
  // characters, while the \r after the closing quote goes.
  const std::vector<EnvCase> cases = {
      {"file value replaces the inherited one", "ENVT_PORT=8080\n", {{"ENVT_PORT", "80"}}, {{"ENVT_PORT", "8080"}}},
      {"later line wins", "ENVT_X=1\nENVT_X=2", {}, {{"ENVT_X", "2"}}},
      {"white space around name, = and value", "  ENVT_X \t=  v  \n", {}, {{"ENVT_X", "v"}}},
      {"name with digits and dots", "ENVT_a.b2=1\n", {}, {{"ENVT_a.b2", "1"}}},
      {"empty value", "ENVT_X=\nENVT_Y=   # note\nENVT_Z=#note\n", {{"ENVT_X", "old"}},
       {{"ENVT_X", ""}, {"ENVT_Y", ""}, {"ENVT_Z", ""}}},
      {"comment after white space ends the value", "ENVT_X=a #note\nENVT_Y=a\t#note", {},
       {{"ENVT_X", "a"}, {"ENVT_Y", "a"}}},
      {"# right after a value character is part of it", "ENVT_X=a#note\n", {}, {{"ENVT_X", "a#note"}}},
      {"comment and blank lines", "# top\n\n   # indented\n\t\nENVT_X=1\n", {}, {{"ENVT_X", "1"}}},
      {"quoted parts keep their spaces", "ENVT_X='a b'\nENVT_Y=\"a b\"\n", {}, {{"ENVT_X", "a b"}, {"ENVT_Y", "a b"}}},
      {"quoted and unquoted parts join", "ENVT_X=a'b'\"c\"d\n", {}, {{"ENVT_X", "abcd"}}},
      {"# inside quotes is kept", "ENVT_X=\"a #b\" # c\n", {}, {{"ENVT_X", "a #b"}}},
      {"double quotes open across lines", "ENVT_X=\"first\nsecond\"\nENVT_Y=2\n", {},
       {{"ENVT_X", "first\nsecond"}, {"ENVT_Y", "2"}}},
      {"single quotes open across CRLF lines", "ENVT_X='a\r\nb'\r\nENVT_Y=2\r\n", {},
       {{"ENVT_X", "a\r\nb"}, {"ENVT_Y", "2"}}},
      {"CRLF endings removed", "ENVT_X=1\r\nENVT_Y=2\r\n", {}, {{"ENVT_X", "1"}, {"ENVT_Y", "2"}}},
      {"byte-order mark skipped", "\xEF\xBB\xBF" "ENVT_X=1\n", {}, {{"ENVT_X", "1"}}},
      {"UTF-8 values", "ENVT_X=\"\xe4\xb8\xad \xf0\x9f\x98\x80\"\n", {}, {{"ENVT_X", "\xe4\xb8\xad \xf0\x9f\x98\x80"}}},
      {"empty file", "", {}, {}},
      {"only comments", "# a\n#b", {}, {}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(EnvFileTest, EscapesAndExport) {
  // The raw literals hold the file's backslashes as they stand, and the plain "\n" joined to them
  // adds the real line end. In "a\tb", quotes included, the refused t is at index 3. For "export
  // ENVT_K" the error is at 13, the length of the line, because the = is still missing there.
  const std::vector<EnvCase> cases = {
      {"escapes outside single quotes", R"(ENVT_X=a\ b\\c\'d\"e\$f)" "\n" R"(ENVT_Y="l1\nl2 \" \\")" "\n", {},
       {{"ENVT_X", R"(a b\c'd"e$f)"}, {"ENVT_Y", "l1\nl2 \" \\"}}},
      {"backslash n stays two characters in single quotes", R"(ENVT_X='a\nb')" "\n", {}, {{"ENVT_X", R"(a\nb)"}}},
      {"unknown escape is an error", R"(ENVT_X=1)" "\n" R"(ENVT_Y="a\tb")" "\nENVT_Z=3\n", {},
       {{"ENVT_X", "1"}, {"ENVT_Y", std::nullopt}, {"ENVT_Z", std::nullopt}}, parse_error(3)},
      {"export prefix", "export ENVT_K=1\n  export\tENVT_L = 2\n", {}, {{"ENVT_K", "1"}, {"ENVT_L", "2"}}},
      {"export as a name", "export=1\nexport =2\n", {{"export", "old"}}, {{"export", "2"}}},
      {"export without =", "export ENVT_K\nENVT_L=2\n", {}, {{"ENVT_K", std::nullopt}, {"ENVT_L", std::nullopt}},
       parse_error(13)},
      {"export alone", "export\n", {}, {}, parse_error(6)},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(EnvFileTest, Substitution) {
  // A name without braces ends at an underscore, so $ENVTA_B is the value of ENVTA followed by
  // "_B", which gives "1_B", while ${ENVTA_B} gives "ab". That is why the other rows read
  // variables such as ENVTV, with no underscore, when they leave out the braces.
  const std::vector<EnvCase> cases = {
      {"earlier line, name ends at the underscore, braces take any name",
       "ENVTA=1\nENVT_R1=$ENVTA-x\nENVT_R2=$ENVTA_B\nENVT_R3=${ENVTA_B}\n",
       {{"ENVTA", std::nullopt}, {"ENVTA_B", "ab"}},
       {{"ENVT_R1", "1-x"}, {"ENVT_R2", "1_B"}, {"ENVT_R3", "ab"}}},
      {"inherited value", "ENVT_R=${ENVT_IN}/bin\n", {{"ENVT_IN", "/opt"}}, {{"ENVT_R", "/opt/bin"}}},
      {"undefined is empty, a lone $ is dropped", "ENVT_R1=$ENVTUNDEFINED\nENVT_R2=5$\nENVT_R3=a$-b\n", {},
       {{"ENVT_R1", ""}, {"ENVT_R2", "5"}, {"ENVT_R3", "a-b"}}},
      {"$ before the closing double quote closes it", "ENVT_R1=\"$ENVTV\"x\nENVT_R2=\"${ENVTV}\"x\n",
       {{"ENVTV", "v"}}, {{"ENVT_R1", "vx"}, {"ENVT_R2", "vx"}}},
      {"the ending character may start an escape or another substitution", "ENVT_R=$ENVTV\\ $ENVTV$ENVTV\n",
       {{"ENVTV", "v"}}, {{"ENVT_R", "v vv"}}},
      {"unicode letters belong to the name", "ENVT_R=$ENVT\xc3\xa9x.\n", {{"ENVT\xc3\xa9x", "u"}},
       {{"ENVT_R", "u."}}},
      {"no substitution in single quotes", "ENVT_R='$ENVTV ${ENVTV}'\n", {{"ENVTV", "v"}},
       {{"ENVT_R", "$ENVTV ${ENVTV}"}}},
      {"escaped dollar is literal", "ENVT_R=\\$ENVTV\n", {{"ENVTV", "v"}}, {{"ENVT_R", "$ENVTV"}}},
      {"the value is taken when the line is read", "ENVTV=1\nENVT_R=$ENVTV\nENVTV=2\n", {},
       {{"ENVT_R", "1"}, {"ENVTV", "2"}}},
      {"unquoted substitution then a space and more is an error", "ENVT_R=$ENVTV B\n", {{"ENVTV", "v"}},
       {{"ENVT_R", std::nullopt}}, parse_error(7)},
      {"unclosed ${ is an error", "ENVT_R=${ENVTV\n", {{"ENVTV", "v"}}, {{"ENVT_R", std::nullopt}}, parse_error(6)},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(EnvFileTest, ErrorsStopAtTheFirstBadLine) {
  // An open quote takes in the lines after it, so its error comes at the end of the joined text:
  // 12 characters of the ENVT_Y line and 9 of the next make 21. A blank or backslash at the end of
  // a line is accepted only if a newline follows. The NUL row gives its length, 11, because the
  // string would otherwise stop at the NUL.
  const std::vector<EnvCase> cases = {
      {"inner space in an unquoted value", "ENVT_X=1\nENVT_Y=a b\nENVT_Z=3\n", {},
       {{"ENVT_X", "1"}, {"ENVT_Y", std::nullopt}, {"ENVT_Z", std::nullopt}}, parse_error(2)},
      {"name beginning with a digit", "1ENVT=2\n", {}, {}, parse_error(0)},
      {"name without =", "  ENVT_X\nENVT_Y=1\n", {}, {{"ENVT_X", std::nullopt}, {"ENVT_Y", std::nullopt}},
       parse_error(8)},
      {"bad character in a name", "ENVT-X=1\n", {}, {}, parse_error(4)},
      {"unclosed quote at the end of the file", "ENVT_X=1\nENVT_Y='abc\nENVT_Z=1\n", {},
       {{"ENVT_X", "1"}, {"ENVT_Y", std::nullopt}, {"ENVT_Z", std::nullopt}}, parse_error(21)},
      {"last line ends in white space", "ENVT_X=1 ", {}, {{"ENVT_X", std::nullopt}}, parse_error(9)},
      {"last line ends in a backslash", "ENVT_X=1\\", {}, {{"ENVT_X", std::nullopt}}, parse_error(9)},
      {"the same lines with their endings load", "ENVT_X=1 \nENVT_Y=2\\\n", {}, {{"ENVT_X", "1"}, {"ENVT_Y", "2"}}},
      {"positions count characters, not bytes", "ENVT_X=\xe4\xb8\xad\xe4\xb8\xad x\n", {}, {}, parse_error(3)},
      {"invalid UTF-8 after a good line", "ENVT_X=1\nENVT_Y=\xff\nENVT_Z=3\n", {},
       {{"ENVT_X", "1"}, {"ENVT_Y", std::nullopt}}, std::string("stream did not contain valid UTF-8")},
      {"NUL in a value", std::string("ENVT_X=a\0b\n", 11), {}, {{"ENVT_X", std::nullopt}},
       std::string("value of `ENVT_X` contains a NUL character")},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(EnvFileTest, MissingFileIsAnOsError) {
  const Status status = apply_env_file(dir_.path() / "absent.env");
  ASSERT_FALSE(status.has_value());
  // The text comes from the system's error number 2, ENOENT, and not from the parser.
  EXPECT_EQ(status.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(apply_env_file(dir_.path()).has_value());  // a folder cannot be read as a file
}

// A refused file is reported once, as the WARN "resource.init" event, and the offending
// line (here a secret) never reaches the log.
TEST_F(EnvFileTest, LoadReportsTheSkipWithoutTheLineText) {
  testing::IsolatedHome home;  // the release log profile: app.log
  // Both names start unset, and the home takes charge of them because load_env_file changes the
  // real environment.
  home.env("ENVT_FIRST", std::nullopt).env("ENVT_SECRET", std::nullopt);
  const auto logs = home.log_file();

  const auto good = dir_.path() / "good.env";
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before it is loaded.
  std::ofstream(good) << "ENVT_FIRST=1\n";
  EXPECT_TRUE(load_env_file(good, "bundled"));
  // A successful load logs no such event, so the entries matched further down must come from the
  // two refused loads.
  EXPECT_EQ(testing::slurp(logs).find("resource.init"), std::string::npos);

  const auto bad = dir_.path() / "bad.env";
  std::ofstream(bad) << "ENVT_FIRST=2\nENVT_SECRET=hunter2 xyzzy\n";
  EXPECT_FALSE(load_env_file(bad, "bundled"));
  // The value was "1" after the good file, so "2" shows that the line before the bad one was
  // applied although the load returned false.
  EXPECT_EQ(env_get("ENVT_FIRST"), "2");
  EXPECT_EQ(env_get("ENVT_SECRET"), std::nullopt);

  EXPECT_FALSE(load_env_file(dir_.path() / "missing.env", "dev"));
  const std::string log = testing::slurp(logs);
  // The index counts within the value: "hunter2" takes 0 to 6, the space is 7 and the x that
  // should not follow it is 8. The second argument of load_env_file appears as the end of the
  // status.
  EXPECT_NE(log.find(R"j([WARN] [event] {"event":"resource.init","fields":{"error_code":"Error parsing line: '[redacted]', error at line index: 8","service":"env","status":"env_skip:bundled"}})j"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"j({"error_code":"No such file or directory (os error 2)","service":"env","status":"env_skip:dev"})j"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace halvet
