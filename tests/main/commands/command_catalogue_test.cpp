// The catalogue of the front end's commands against a list typed by hand, the argument
// checks, a body for every row, and the registration rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "infra/failure.h"
#include "main/commands/command_catalogue.h"
#include "main/commands/command_registry.h"
#include "main/program_harness.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

// One line of the hand-typed list, holding the same three facts that are taken from each catalogue
// row, so that the two sides can be compared as maps.
struct ListedCommand {
  std::string name;
  CommandKind kind = CommandKind::sync;
  std::string first_required;  // "-" for none
};

// Reads the fixture as lines of three fields split by white space. A line reading stop_chat sync
// requestId gives that name, the sync kind and requestId as the first required argument.
std::vector<ListedCommand> listed_commands() {
  std::istringstream in(testing::slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "main" / "commands" /
                                       "fixtures" / "command_catalogue.txt"));
  std::vector<ListedCommand> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ListedCommand c;
    std::string kind;
    fields >> c.name >> kind >> c.first_required;
    // The next line takes every word but sync as async, so a misspelt kind is caught only here. It
    // is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(kind == "sync" || kind == "async") << line;
    c.kind = kind == "sync" ? CommandKind::sync : CommandKind::async;
    out.push_back(c);
  }
  return out;
}

// Builds the whole error text. For stop_chat and requestId it ends in: command stop_chat missing
// required key requestId.
std::string missing_key_text(const std::string& name, const std::string& key) {
  return "invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " + key;
}

TEST(CommandCatalogue, EqualsTheListTypedByHand) {
  const auto listed = listed_commands();
  // Adding or removing a command means changing the fixture and this total, as well as the count
  // of its kind below: 81 sync and 35 async make 116.
  ASSERT_EQ(listed.size(), 116u);
  std::set<std::string> names;
  std::size_t sync_count = 0;
  for (const auto& c : listed) {
    // Duplicates have to be caught here, because the emplace into by_hand further down would
    // silently keep the first of two lines with one name.
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
    // These bounds are checked for each name, so a new name under 9 or over 47 characters needs
    // them moved; stop_chat has exactly 9.
    EXPECT_GE(c.name.size(), 9u) << c.name;
    EXPECT_LE(c.name.size(), 47u) << c.name;
    if (c.kind == CommandKind::sync) ++sync_count;
  }
  EXPECT_EQ(sync_count, 81u);
  EXPECT_EQ(listed.size() - sync_count, 35u);

  std::map<std::string, std::pair<CommandKind, std::string>> in_code;
  for (const CatalogueRow& row : command_catalogue()) {
    // The pointer is null for a row without a required argument, which is written as the fixture's
    // dash.
    const CommandParam* first = row.first_required_argument();
    EXPECT_TRUE(in_code.emplace(std::string(row.name), std::pair{row.kind, first ? std::string(first->key) : "-"})
                    .second)
        << "twice in the code: " << row.name;
  }
  std::map<std::string, std::pair<CommandKind, std::string>> by_hand;
  for (const auto& c : listed) by_hand.emplace(c.name, std::pair{c.kind, c.first_required});
  // Maps compare by key, so the order of the rows in the fixture and in the code may differ.
  EXPECT_EQ(in_code, by_hand);

  // The program's registry routes exactly these names, each with its kind.
  const CommandRegistry& registry = command_registry();
  // The names are known to be distinct, so equal sizes plus a successful lookup of each one rule
  // out any extra entry in the registry.
  EXPECT_EQ(registry.size(), listed.size());
  for (const auto& c : listed) {
    const CommandEntry* entry = registry.find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->kind, c.kind) << c.name;
  }
}

TEST(CommandCatalogue, EveryRowTakesItsArgumentsAndHasItsBody) {
  testing::IsolatedHome home;
  testing::ProgramHarness h;
  for (const auto& c : listed_commands()) {
    // Only commands with a required argument are called, and with an empty object they fail at the
    // argument check before their bodies do any work. The others would really run, so for them
    // only the registry entry is checked.
    if (c.first_required != "-") {
      auto reply = h.call(c.name, json::object());
      EXPECT_EQ(reply.status, 400) << c.name << " " << reply.body;
      EXPECT_EQ(json::parse(reply.body), missing_key_text(c.name, c.first_required)) << c.name;
    }
    const CommandEntry* entry = command_registry().find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_TRUE(entry->available) << c.name << " answers COMMAND_NOT_AVAILABLE";
  }

  // A bound table still gives a row left without a body the not-available body.
  const CatalogueRow* row = find_catalogue_row("skill_set_enabled");
  ASSERT_NE(row, nullptr);
  CommandRegistry bare(std::span<const CatalogueRow>(row, 1));
  // No body was added before complete(), so the single row is still found but marked as not
  // available.
  bare.complete();
  ASSERT_NE(bare.find("skill_set_enabled"), nullptr);
  EXPECT_FALSE(bare.find("skill_set_enabled")->available);

  // Names are matched exactly. A capital letter makes a different name, and %20 is decoded to a
  // space that is not trimmed, so it shows up in the error text.
  for (const std::string sent : {"Stop_chat", "stop_chat%20"}) {
    auto reply = h.call(sent, json::object());
    EXPECT_EQ(reply.status, 404) << sent;
    const std::string name = sent == "Stop_chat" ? sent : "stop_chat ";
    EXPECT_EQ(json::parse(reply.body), "Command " + name + " not found");
  }
  auto empty = h.call("", json::object());
  EXPECT_EQ(empty.status, 404) << empty.body;
  // The two spaces are right: the empty name stands between them.
  EXPECT_EQ(json::parse(empty.body), "Command  not found");
}

TEST(CommandCatalogue, RowsWithoutBodiesCheckTheirArgumentsInDeclaredOrder) {
  testing::IsolatedHome home;
  testing::ProgramHarness h;
  // Bodies are kept as raw text and sent unchanged. The answer is compared as a whole, so the
  // wording of each message is fixed here too.
  struct Case {
    std::string name;
    std::string body;
    std::string answer;  // the whole error text
  };
  auto invalid = [](const std::string& name, const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + name + "`: " + detail;
  };
  const Case cases[] = {
      // Two keys missing: the first declared is named.
      {"submit_approval_response", R"({"approved":true})", missing_key_text("submit_approval_response", "toolCallId")},
      {"submit_approval_response", R"({"toolCallId":"t"})", missing_key_text("submit_approval_response", "approved")},
      {"submit_approval_response", R"({"toolCallId":"t","approved":true,"rememberForSession":"yes"})",
       invalid("submit_approval_response", "rememberForSession", "invalid type: string \"yes\", expected a boolean")},
      {"submit_approval_response",
       R"({"toolCallId":"t","approved":false,"rememberForSession":null,"requestId":null,"approvalId":"a"})",
       "request_id is required"},
      {"stop_chat", R"({"requestId":5})", invalid("stop_chat", "requestId", "invalid type: integer `5`, expected a string")},
      {"stop_chat", R"({"requestId":null})", invalid("stop_chat", "requestId", "invalid type: null, expected a string")},
      // A nested record must be an object; its fields are not read yet.
      {"start_chat", R"({"request":"x"})",
       invalid("start_chat", "request", "invalid type: string \"x\", expected struct ChatRequest")},
      {"start_chat", R"({"request":{"anything":1},"state":"ignored","app":[]})",
       invalid("start_chat", "request", "missing field `messages`")},
      {"track_ui_event", R"({"eventName":"e","properties":null})",
       invalid("track_ui_event", "properties", "invalid type: null, expected a map")},
      {"track_ui_event", R"({"eventName":"e","properties":[1]})",
       invalid("track_ui_event", "properties", "invalid type: sequence, expected a map")},
      {"open_remote_document_preview", R"({"url":"https://a","hideSourceAction":"no"})",
       invalid("open_remote_document_preview", "hideSourceAction", "invalid type: string \"no\", expected a boolean")},
      {"open_document_preview", R"({"path":"a","baseDirs":["b",3]})",
       invalid("open_document_preview", "baseDirs", "invalid type: integer `3`, expected a string")},
      {"get_session_outputs_summary", R"({"force":1})",
       invalid("get_session_outputs_summary", "force", "invalid type: integer `1`, expected a boolean")},
      // The runtime is injected, never read from the payload.
      {"scheduler_run_now", R"({"taskId":"t","runtime":"ignored"})", "Task 't' not found"},
  };
  // Each case answers 400, whether the argument check refuses it or the command's body does, as
  // with the unknown task t.
  for (const auto& c : cases) {
    auto reply = h.call_raw(c.name, c.body, "application/json");
    EXPECT_EQ(reply.status, 400) << c.name << " " << c.body;
    EXPECT_EQ(json::parse(reply.body), c.answer) << c.name << " " << c.body;
  }

  // An optional flag sent as null is absent, and a body that is no object gives no
  // arguments: both calls run.
  for (const std::string body : {R"({"forceRefreshHubSkills":null})", R"([1,2])"}) {
    auto snapshot = h.call_raw("get_control_plane_snapshot", body, "application/json");
    EXPECT_EQ(snapshot.status, 200) << body << " " << snapshot.body;
  }

  // A raw byte body: a command with JSON arguments names its first; one without any runs.
  auto bytes = h.call_raw("fetch_custom_llm_models", "raw", "application/octet-stream");
  // With a bytes payload no key can be looked up, so the error names the first declared argument,
  // baseUrl, and says what was sent in its place.
  EXPECT_EQ(json::parse(bytes.body), invalid("fetch_custom_llm_models", "baseUrl",
                                             "command fetch_custom_llm_models expected a value for key baseUrl but "
                                             "the IPC call used a bytes payload"));
  auto no_arguments = h.call_raw("get_update_state", "raw", "application/octet-stream");
  EXPECT_EQ(no_arguments.status, 200) << no_arguments.body;
  // The default of an empty string turns a missing phase into a failed comparison instead of an
  // exception.
  EXPECT_EQ(json::parse(no_arguments.body).value("phase", ""), "idle");
}

TEST(CommandCatalogue, AnInjectedStateThatIsNotRegisteredIsNamed) {
  testing::IsolatedHome home;
  // The harness leaves the skill service out. The name argument is valid, so the only thing that
  // can fail is the injected state, and the error names it as skillService.
  testing::ProgramHarness h(testing::ProgramHarness::Options{.without_skills = true});
  auto reply = h.call("skill_info", json{{"name", "x"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body), "state not managed for field `skillService` on command `skill_info`. You must "
                                     "call `.manage()` before using this command");
}

TEST(CommandCatalogueDeathTest, RegistrationOutsideTheCatalogueStopsTheProgram) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // death check, which avoids forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This body is never called; it only gives add something to register.
  const auto body = [](const CommandArgs&) -> Result<std::string> { return std::string("null"); };
  struct Case {
    std::function<void(CommandRegistry&)> add;
    std::string message;
  };
  // Each case breaks one rule: a name without a row, a kind that differs from its row, and a
  // second registration. In the last one the first add must succeed, or the message would be
  // another.
  const Case cases[] = {
      {[&](CommandRegistry& r) { r.add("stop_chats", CommandKind::sync, body); },
       "command stop_chats is not in the command catalogue"},
      {[&](CommandRegistry& r) { r.add("delete_chat_session", CommandKind::sync, body); },
       "command delete_chat_session is registered as synchronous against its catalogue row"},
      {[&](CommandRegistry& r) {
         r.add("stop_chat", CommandKind::sync, body);
         r.add("stop_chat", CommandKind::sync, body);
       },
       "command stop_chat is registered twice"},
  };
  // The registry is built inside the checked statement, so it exists only in the child and each
  // case starts from an empty one. The message is matched as a pattern against the child's error
  // output.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          CommandRegistry registry(command_catalogue());
          c.add(registry);
        },
        ::testing::ExitedWithCode(kFatalExitCode), c.message);
  }
  // A free table takes any name, but a name only once.
  CommandRegistry free_table;
  // The first registration has to pass in this process as well, with a name the catalogue does not
  // hold; only the repeat is expected to end the program.
  free_table.add("anything", CommandKind::async, body);
  EXPECT_EXIT(free_table.add("anything", CommandKind::async, body), ::testing::ExitedWithCode(kFatalExitCode),
              "command anything is registered twice");
}

}  // namespace
}  // namespace halvet::commands
