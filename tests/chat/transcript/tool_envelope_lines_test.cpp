// Selection and ordering of the tool lane's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/transcript/tool_envelope_lines.h"

namespace halvet {
namespace {

using EnvelopeLines = std::vector<std::string>;

// Each row feeds one list through the selection and compares the whole result, so order matters as
// much as membership. Lines that are not wanted go first, repeats shrink to one, and the rest is
// sorted by class from 4 down to 1, newest first within a class.
TEST(ToolEnvelopeLines, Cases) {
  struct Row {
    const char* name;
    EnvelopeLines input;  // oldest first
    EnvelopeLines expected;
  };
  // In the last row "python run t" is newer than "files mv a -> b" and still ends behind it:
  // without an outputs count it falls to a lower class, while the four class 4 lines come out in
  // reverse of their input order.
  const Row rows[] = {
      {"empty", {}, {}},
      {"blank and dropped only", {"  ", "user asked", "ask user x", "tool_result_read a", "result_reuse b"}, {}},
      {"personal path dropped", {"files write /Users/me/a.txt"}, {}},
      {"plain reads dropped, key lower-cased", {"Files cat notes.md", "files grep x", "files find y"}, {}},
      {"bare files cat is class 1", {"files cat"}, {"files cat"}},
      {"skill and package uploads dropped",
       {"files write \"@skillfs:x\"", "files write \"@upload:package/a\"", "skills list", "skills list all",
        "skills preview_install z"},
       {}},
      {"newest copy of a repeat kept",
       {"files write x", "python run a", "files write x"},
       {"files write x", "python run a"}},
      {"bullets do not make a new line", {"- - files mkdir a", "files mkdir a"}, {"files mkdir a"}},
      {"fetch alone is class 1, fetch doc class 2", {"fetch", "fetch doc"}, {"fetch doc", "fetch"}},
      {"search counts are class 3 even as files",
       {"files search query=\"a\" returned_count=3", "web_fetch u"},
       {"files search query=\"a\" returned_count=3", "web_fetch u"}},
      {"query without counts falls through",
       {"lumetra_fetch query=\"a\"", "misc query=\"b\""},
       {"lumetra_fetch query=\"a\"", "misc query=\"b\""}},
      {"class order 4, 3, 2, 1 whatever the age",
       {"files write \"@session/a.md\"", "fetch page", "search query=\"x\" matched=4", "note one"},
       {"files write \"@session/a.md\"", "search query=\"x\" matched=4", "fetch page", "note one"}},
      {"class 4 kinds, newest first",
       {"files mv a -> b", "skills load pdf", "python run s outputs=2", "python run t", "files ls d entries=3"},
       {"files ls d entries=3", "python run s outputs=2", "skills load pdf", "files mv a -> b", "python run t"}},
  };
  // The row's name is the failure message, since the compared lists alone do not tell which rule
  // broke.
  for (const Row& row : rows) EXPECT_EQ(select_tool_envelope_lines(row.input), row.expected) << row.name;
}

}  // namespace
}  // namespace halvet
