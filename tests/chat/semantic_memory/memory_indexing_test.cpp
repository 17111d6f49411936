// Background indexing and the rebuild against a loopback embeddings server: batches, the
// quiet ends, failures with their log lines and state, staleness after a clear, and the
// rebuild's skips and counts.
#include "chat/semantic_memory/memory_indexing.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "chat/semantic_memory/memory_db.h"
#include "chat/semantic_memory/memory_fixture.h"
#include "chat/semantic_memory/memory_settings.h"
#include "chat/semantic_memory/memory_state.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/text.h"
#include "support/isolated_home.h"
#include "support/side_call_waits.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelServer;
using testing::IsolatedHomeTest;
using testing::memory_db_or_die;
using testing::memory_rows;

// Builds `count` question and reply pairs. With these replies the tests see one fragment for each
// exchange, so `numbered_exchanges(20)` leads to 20 stored fragments and the expected counts can
// be read straight from the argument.
std::vector<std::pair<std::string, std::string>> numbered_exchanges(int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; ++i) out.emplace_back("question " + std::to_string(i), testing::memory_reply("topic " + std::to_string(i)));
  return out;
}

// The two optional fields of the request stay empty, so a task gets nothing but the id and the
// folder whose chat.md it reads.
SessionMemoryIndexRequest index_request(const fs::path& folder, std::string id) {
  return SessionMemoryIndexRequest{std::move(id), folder, std::nullopt, std::nullopt};
}

// The debug profile keeps every field of the events and the INFO lines.
class MemoryIndexingTest : public IsolatedHomeTest {
 protected:
  // Tests compare whole `memory.update` and `memory.maintenance` events and search for exact log
  // lines, which works only while the profile keeps them complete.
  MemoryIndexingTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // Each test starts with the preference on, the embeddings endpoint pointing at `server_`, and a
  // stored state of "ready" with 0 entries. Tests that need another server switch the endpoint
  // themselves.
  void SetUp() override {
    testing::memory_prefs_on(server_);
    ASSERT_TRUE(update_memory_state("ready", 0, std::nullopt));
  }
  // Declared before `server_` because the server's handler holds its address: members are
  // destroyed in reverse order, so the server goes first and never reads a dead counter. Zero
  // means complete answers; tests set 1 to make an answer one vector short.
  std::atomic<int> drop_{0};
  FakeModelServer server_{testing::memory_embeddings_handler(&drop_)};
};

// Follows one session through a full run and then a repeat over the unchanged file, checking the
// return value, the requests sent, the database, the state file and the log.
TEST_F(MemoryIndexingTest, TwentyFragmentsGoInBatchesOfEightAndASecondSaveIndexesNothing) {
  const fs::path folder = testing::write_memory_session(home_, "s-20", testing::memory_chat_md("Cells", numbered_exchanges(20)));
  auto first = index_session_memory(index_request(folder, "s-20"), memory_index_generation().load());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::optional<std::uint64_t>(20));
  // The summary is embedded along with the fragments: 20 + 1 = 21 texts, cut into 8, 8 and 5. The
  // returned count above is 20 because it covers fragments alone.
  EXPECT_EQ(testing::embedding_batch_sizes(server_), (std::vector<std::size_t>{8, 8, 5}));
  auto db = memory_db_or_die();
  EXPECT_EQ(count_memory_fragments(db).value(), 20u);
  // The dimension is stored as text, and 4 is the length of the vectors the fake handler returns.
  EXPECT_EQ(read_memory_meta(db, kMetaEmbeddingDimensions).value(), std::optional<std::string>("4"));
  EXPECT_EQ(read_memory_meta(db, kMetaEnabled).value(), std::optional<std::string>("true"));
  EXPECT_EQ(load_memory_state()->entry_count, 20u);
  // The log line carries a short hash of the session id, not the id itself.
  EXPECT_NE(home_.log_text().find("[memory] Indexed session chat.md into SQLite memory (session=" +
                                  short_sha256_hex("s-20") + ", fragments=20)"),
            std::string::npos);
  ASSERT_EQ(home_.log_events("memory.update").size(), 1u);
  // Compared as a whole object, so an extra field in the event, such as a session id or a title,
  // would fail here.
  EXPECT_EQ(home_.log_events("memory.update")[0], (nlohmann::json{{"status", "indexed"}, {"fragments", 20}}));

  // The chat has not changed since the first run, so the task ends as a success with no count. The
  // request total staying at 3 shows that it stopped before embedding.
  auto second = index_session_memory(index_request(folder, "s-20"), memory_index_generation().load());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(testing::embedding_batch_sizes(server_).size(), 3u);
}

TEST_F(MemoryIndexingTest, OneVectorTooFewKeepsTheEarlierRowsAndMemoryReady) {
  const fs::path folder = testing::write_memory_session(home_, "s-1", testing::memory_chat_md("A", numbered_exchanges(2)));
  ASSERT_TRUE(index_session_memory(index_request(folder, "s-1"), memory_index_generation().load()));
  // The file has to change before the second run; with the same content the task would end early
  // and never reach the short answer.
  ASSERT_TRUE(write_file_atomic(folder / "chat.md", testing::memory_chat_md("A", numbered_exchanges(3))));
  // Set only now so that the first run stores its two fragments in full.
  drop_ = 1;
  auto failed = index_session_memory(index_request(folder, "s-1"), memory_index_generation().load());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSnapshotSizeMismatch);
  auto db = memory_db_or_die();
  // The check on the number of vectors comes before the rows are replaced, so the two fragments of
  // the first run remain although the file now holds three exchanges.
  EXPECT_EQ(count_memory_fragments(db).value(), 2u);
  const auto state = load_memory_state().value();
  EXPECT_EQ(state.setup_state, "ready");
  EXPECT_EQ(state.entry_count, 2u);
  EXPECT_EQ(state.last_error, std::optional<std::string>(kSnapshotSizeMismatch));
  const auto events = home_.log_events("memory.update");
  // The first event belongs to the successful run, the second to the failure.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (nlohmann::json{{"status", "index_failed"}, {"error_code", kSnapshotSizeMismatch}}));
}

// The endpoint refuses, fails or cannot be reached while a session is indexed: memory stays
// ready with its count and the error, and the next task of another session, once the
// endpoint answers, indexes the waiting session too.
TEST_F(MemoryIndexingTest, AnEmbeddingFaultLeavesMemoryReadyAndTheSessionIsRetried) {
  const testing::RecordedSideCallWaits no_waits;  // the client's own retries of 500 and refused connections
  struct Case {
    std::string name;
    std::function<std::optional<testing::StreamScript>()> refusal;  // none: the port is closed
    // An empty part matches any error, since `find("")` returns 0. The closed port uses that
    // because its message depends on the system.
    std::string error_part;
  };
  const std::vector<Case> cases{
      {"401", [] { return testing::json_script(401, testing::openai_error_body("Incorrect API key", "invalid_request_error")); },
       "401"},
      {"500", [] { return testing::json_script(500, nlohmann::json{{"detail", "boom"}}); }, "500"},
      {"closed port", nullptr, ""},
  };
  // Each round seeds one session, fails on a second, then indexes a third and expects the second
  // to come along.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left the preferences pointing at its own server, which was destroyed with
    // that round, so the endpoint is set back before anything is embedded.
    testing::memory_prefs_on(server_);
    // Empties the database so that the totals below, 3 sessions and 6 fragments, hold in every
    // round and not just in the first.
    ASSERT_TRUE(clear_semantic_memory());
    // The position in the vector, 0 to 2, gives each round its own ids, such as "w-1" and "n-1",
    // so folders left by earlier rounds are not reused.
    const std::string waiting = "w-" + std::to_string(&c - cases.data());
    const std::string next = "n-" + std::to_string(&c - cases.data());
    const fs::path kept = testing::write_memory_session(home_, "k-" + waiting, testing::memory_chat_md("K", numbered_exchanges(2)));
    // Puts two fragments in place first, so the failure below has a count that it must preserve.
    ASSERT_TRUE(index_session_memory(index_request(kept, "k-" + waiting), memory_index_generation().load()));

    std::atomic<bool> refusing{true};
    auto answering = testing::memory_embeddings_handler();
    FakeModelServer flaky([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
      // An empty `std::function` tests as false, so in the closed port case this server answers
      // from the start; the failing request there goes to `gone` instead.
      if (refusing.load() && c.refusal) return c.refusal();
      return answering(request);
    });
    if (c.refusal) {
      testing::memory_prefs_on(flaky);
    } else {
      // The inner scope is what closes the port: the server ends with the block while the
      // preferences still hold its address. Moved out of the block, it would keep answering and
      // nothing would fail.
      FakeModelServer gone(answering);
      testing::memory_prefs_on(gone);
    }  // the closed case points at a port nobody listens on any more

    const fs::path first = testing::write_memory_session(home_, waiting, testing::memory_chat_md("W", numbered_exchanges(3)));
    auto failed = index_session_memory(index_request(first, waiting), memory_index_generation().load());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << failed.error();
    const auto state = load_memory_state().value();
    EXPECT_EQ(state.setup_state, "ready");
    // The two fragments of the seeded session; the failed one adds nothing.
    EXPECT_EQ(state.entry_count, 2u);
    EXPECT_EQ(state.last_error, std::optional<std::string>(failed.error()));
    // A recorded `last_error` does not by itself make the status unready; `setup_state` stays
    // "ready".
    EXPECT_TRUE(semantic_memory_status()->ready());

    refusing = false;
    // Needed for the closed port case, whose preferences still name the dead port. In the other
    // two cases it sets the same endpoint again.
    testing::memory_prefs_on(flaky);
    const fs::path second = testing::write_memory_session(home_, next, testing::memory_chat_md("N", numbered_exchanges(1)));
    auto written = index_session_memory(index_request(second, next), memory_index_generation().load());
    ASSERT_TRUE(written) << written.error();
    auto db = memory_db_or_die();
    // The request names just the newest session, so the third row can only come from the one that
    // failed before. Fragments add up as 2 seeded + 3 retried + 1 new = 6.
    EXPECT_EQ(count_memory_sessions(db).value(), 3u);
    EXPECT_EQ(count_memory_fragments(db).value(), 6u);
    const auto after = load_memory_state().value();
    EXPECT_EQ(after.setup_state, "ready");
    EXPECT_EQ(after.entry_count, 6u);
    // A successful run also wipes the error left by the failed one.
    EXPECT_EQ(after.last_error, std::nullopt);
  }
}

// A session waiting for a retry is dropped by a clear: the next task indexes only itself.
TEST_F(MemoryIndexingTest, AClearDropsTheSessionsWaitingForARetry) {
  const fs::path waiting = testing::write_memory_session(home_, "s-w", testing::memory_chat_md("W", numbered_exchanges(2)));
  drop_ = 1;
  ASSERT_FALSE(index_session_memory(index_request(waiting, "s-w"), memory_index_generation().load()));
  // Complete answers are back before the next task, so a session still waiting would be indexed
  // successfully and show up in the count as a second row. Without this the test could not tell a
  // dropped retry from a failed one.
  drop_ = 0;
  ASSERT_TRUE(clear_semantic_memory());
  const fs::path next = testing::write_memory_session(home_, "s-n", testing::memory_chat_md("N", numbered_exchanges(1)));
  // The generation is read again after the clear; a value taken before it would mark this task as
  // stale.
  ASSERT_TRUE(index_session_memory(index_request(next, "s-n"), memory_index_generation().load()));
  auto db = memory_db_or_die();
  EXPECT_EQ(count_memory_sessions(db).value(), 1u);
}

// Faults of the database itself still need a rebuild: "failed", with the count it holds.
TEST_F(MemoryIndexingTest, DatabaseFaultsRecordFailedWithTheCount) {
  const fs::path kept = testing::write_memory_session(home_, "s-k", testing::memory_chat_md("K", numbered_exchanges(2)));
  ASSERT_TRUE(index_session_memory(index_request(kept, "s-k"), memory_index_generation().load()));

  // Vectors of another dimension than the stored ones.
  FakeModelServer three([](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    if (request.path != "/v1/embeddings") return std::nullopt;
    nlohmann::json vectors = nlohmann::json::array();
    // One vector for each input, so the count is right and the length, 3 against the stored 4, is
    // the only thing left to refuse.
    for (std::size_t i = 0; i < request.json().at("input").size(); ++i) vectors.push_back({1.0, 2.0, 3.0});
    return testing::json_script(200, testing::openai_embeddings_body(vectors));
  });
  testing::memory_prefs_on(three);
  const fs::path other = testing::write_memory_session(home_, "s-o", testing::memory_chat_md("O", numbered_exchanges(1)));
  auto mismatch = index_session_memory(index_request(other, "s-o"), memory_index_generation().load());
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().find("embedding dimension 4"), std::string::npos) << mismatch.error();
  auto state = load_memory_state().value();
  // Differs from an endpoint that refuses: there the state stays "ready", while stored vectors
  // that no longer match the endpoint put it to "failed".
  EXPECT_EQ(state.setup_state, "failed");
  EXPECT_EQ(state.entry_count, 2u);

  // A database file that is not a database: its count is the one last stored.
  ASSERT_TRUE(update_memory_state("ready", 2, std::nullopt));
  // Back to vectors of length 4, so that the damaged file is the only fault in this second half.
  testing::memory_prefs_on(server_);
  // SQLite expects its own header at the start of a file, so 4096 bytes of 'x' are rejected as no
  // database.
  ASSERT_TRUE(write_file_atomic(memory_db_path().value(), std::string(4096, 'x')));
  ASSERT_TRUE(write_file_atomic(other / "chat.md", testing::memory_chat_md("O", numbered_exchanges(2))));
  auto corrupt = index_session_memory(index_request(other, "s-o"), memory_index_generation().load());
  ASSERT_FALSE(corrupt);
  state = load_memory_state().value();
  EXPECT_EQ(state.setup_state, "failed");
  EXPECT_EQ(state.entry_count, 2u);
  EXPECT_EQ(state.last_error, std::optional<std::string>(corrupt.error()));
}

// Separates three outcomes: nothing to index gives an empty optional, a session without usable
// fragments gives 0, and a file that cannot be read gives an error.
TEST_F(MemoryIndexingTest, QuietEndsWriteAndLogNothing) {
  // No chat.md, and a chat without an exchange.
  const fs::path empty_folder = home_.app_data() / "sessions" / "none";
  fs::create_directories(empty_folder);
  const fs::path no_exchange = testing::write_memory_session(home_, "s-0", "# Only a header\n");
  for (const fs::path& folder : {empty_folder, no_exchange}) {
    auto outcome = index_session_memory(index_request(folder, "x"), memory_index_generation().load());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
  }
  // A thin exchange is written with its summary and no fragment, and logs nothing.
  const fs::path thin = testing::write_memory_session(home_, "s-thin", testing::memory_chat_md("T", {{"q", "short"}}));
  auto written = index_session_memory(index_request(thin, "s-thin"), memory_index_generation().load());
  ASSERT_TRUE(written);
  // Zero differs from the empty optional above: here a catalogue row was written, it just has no
  // fragments.
  EXPECT_EQ(*written, std::optional<std::uint64_t>(0));
  auto db = memory_db_or_die();
  // The one row is the thin session; the folder without chat.md and the chat with only a header
  // left none.
  EXPECT_EQ(count_memory_sessions(db).value(), 1u);
  EXPECT_TRUE(home_.log_events("memory.update").empty());
  // A chat.md that is no UTF-8 fails the task with the read error.
  const fs::path bad = testing::write_memory_session(home_, "s-bad", "## [USER]\n\xff\xfe\n");
  auto failed = index_session_memory(index_request(bad, "s-bad"), memory_index_generation().load());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "stream did not contain valid UTF-8");
}

// The same error goes to three places, and only the event shortens it; the state file and the log
// line keep the full text.
TEST_F(MemoryIndexingTest, ALongFailureIsCutInTheEventOnly) {
  const fs::path folder = testing::write_memory_session(home_, "s-1", testing::memory_chat_md("A", numbered_exchanges(1)));
  FakeModelServer refusing([](const testing::ModelRequest&) -> std::optional<testing::StreamScript> {
    return testing::json_script(400, testing::openai_error_body(std::string(300, 'e'), "invalid_request_error"));
  });
  testing::memory_prefs_on(refusing);
  auto failed = index_session_memory(index_request(folder, "s-1"), memory_index_generation().load());
  ASSERT_FALSE(failed);
  const std::string& full = failed.error();
  // Makes sure the message is longer than the 120 characters kept, so the comparison below really
  // tests a cut.
  ASSERT_GT(full.size(), 300u);
  const auto events = home_.log_events("memory.update");
  ASSERT_EQ(events.size(), 1u);
  // The first 120 characters plus the 14 of the marker, 134 in all.
  EXPECT_EQ(events[0].at("error_code"), full.substr(0, 120) + "...[truncated]");
  EXPECT_EQ(load_memory_state()->last_error, std::optional<std::string>(full));
  EXPECT_NE(home_.log_text().find("[memory] Failed to index chat.md into SQLite memory: " + full), std::string::npos);
}

// Holds one task inside its embedding request while a clear runs, then lets it go on, to check
// that neither task writes its rows back into the cleared database.
TEST_F(MemoryIndexingTest, TwoTasksAndAClearAtOnceEndCleared) {
  const fs::path folder = testing::write_memory_session(home_, "s-1", testing::memory_chat_md("A", numbered_exchanges(3)));
  // The first embedding request waits in the server until the clear is done; the other
  // task's request is answered after it.
  std::latch first_embedding(1);
  std::latch cleared(1);
  std::atomic<bool> held_once{false};
  FakeModelServer held(testing::memory_embeddings_handler(nullptr, [&] {
    // `exchange` returns false to the first request alone; later requests pass at once. Were they
    // all to wait, the order would still hold, but the second task could not finish before the
    // clear.
    if (held_once.exchange(true)) return;
    // Signals before it waits: the test thread goes on only once a task is known to be in the
    // middle of its request.
    first_embedding.count_down();
    cleared.wait();
  }));
  testing::memory_prefs_on(held);
  // Read before the threads start and given to both, so both tasks belong to the time before the
  // clear no matter when they run.
  const std::uint64_t generation = memory_index_generation().load();
  // Sized up front: each thread assigns its own element and the vector never grows, so no lock is
  // needed.
  std::vector<Result<std::optional<std::uint64_t>>> outcomes(2, std::optional<std::uint64_t>());
  std::thread a([&] { outcomes[0] = index_session_memory(index_request(folder, "s-1"), generation); });
  std::thread b([&] { outcomes[1] = index_session_memory(index_request(folder, "s-1"), generation); });
  first_embedding.wait();
  // Runs while the request is still held, so the clear must not wait for running tasks. If it did,
  // `cleared` would never be counted down and the test would hang.
  auto status = clear_semantic_memory();
  // Comes before the joins, because the held task cannot end without it, and before the assertion
  // on `status`, because a fatal failure returns from the test and destroying joinable threads
  // ends the process.
  cleared.count_down();
  a.join();
  b.join();
  ASSERT_TRUE(status) << status.error();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error();
    // A stale task is no error; it ends as a success that wrote nothing.
    EXPECT_EQ(*outcome, std::nullopt);
  }
  auto db = memory_db_or_die();
  EXPECT_EQ(count_memory_sessions(db).value(), 0u);
  EXPECT_EQ(load_memory_state()->entry_count, 0u);
  EXPECT_EQ(load_memory_state()->setup_state, "ready");
}

TEST_F(MemoryIndexingTest, ANewerWriteOfTheSameFileMakesTheOlderSnapshotStale) {
  const fs::path folder = testing::write_memory_session(home_, "s-1", testing::memory_chat_md("A", numbered_exchanges(1)));
  const std::string old_hash = memory_content_hash(read_file_text(folder / "chat.md").value());
  const std::uint64_t generation = memory_index_generation().load();
  // Same generation and same content hash: the snapshot is still current.
  EXPECT_FALSE(memory_snapshot_is_stale(generation, folder / "chat.md", old_hash).value());
  ASSERT_TRUE(write_file_atomic(folder / "chat.md", testing::memory_chat_md("A", numbered_exchanges(2))));
  // The generation has not moved, so the changed content alone makes the snapshot stale.
  EXPECT_TRUE(memory_snapshot_is_stale(generation, folder / "chat.md", old_hash).value());
  EXPECT_TRUE(memory_snapshot_is_stale(generation + 1, folder / "chat.md", old_hash).value());
}

TEST_F(MemoryIndexingTest, RebuildSkipsUnreadableChatsAndCountsTheRest) {
  // Three sessions with 25, no readable and 1 exchange, so a rebuild has to carry on after the one
  // in the middle.
  testing::write_memory_session(home_, "s-a", testing::memory_chat_md("A", numbered_exchanges(25)));
  testing::write_memory_session(home_, "s-b", "## [USER]\n\xff\n");
  testing::write_memory_session(home_, "s-c", testing::memory_chat_md("C", numbered_exchanges(1)));
  const std::uint64_t generation = memory_index_generation().load();
  auto status = rebuild_semantic_memory();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->setup_state, "ready");
  EXPECT_EQ(status->entry_count, 26u);
  // The rebuild advances the generation once, which sets tasks started earlier apart from those
  // that follow.
  EXPECT_EQ(memory_index_generation().load(), generation + 1);
  EXPECT_FALSE(semantic_memory_rebuild_running().load());
  // Batches are not shared between sessions. The first has 25 fragments + 1 summary = 26 texts,
  // sent as 8, 8, 8 and 2; the last has 1 + 1 = 2. The unreadable chat sends nothing.
  EXPECT_EQ(testing::embedding_batch_sizes(server_), (std::vector<std::size_t>{8, 8, 8, 2, 2}));
  const std::string log = home_.log_text();
  EXPECT_NE(log.find("[memory] Skipping rebuild target " + short_sha256_hex("s-b") +
                     " because chat.md could not be read: stream did not contain valid UTF-8"),
            std::string::npos);
  EXPECT_NE(log.find("[memory] Rebuilt SQLite session memory index (sessions=2, fragments=26)"), std::string::npos);

  // A second call while one runs, and a call with memory off, start nothing.
  semantic_memory_rebuild_running().store(true);
  ASSERT_TRUE(rebuild_semantic_memory());
  // Lowered before the next call; otherwise the flag would stop that call and the disabled
  // preference would go untested.
  semantic_memory_rebuild_running().store(false);
  ASSERT_TRUE(update_user_preferences([](UserPreferences& p) -> Status {
    p.semantic_memory_enabled = false;
    return ok();
  }));
  ASSERT_TRUE(rebuild_semantic_memory());
  // Still the five requests of the real rebuild, so neither of the two later calls reached the
  // server.
  EXPECT_EQ(testing::embedding_batch_sizes(server_).size(), 5u);
}

TEST_F(MemoryIndexingTest, AFailedRebuildAnswersFailedAndKeepsTheSessionsBeforeIt) {
  testing::write_memory_session(home_, "s-a", testing::memory_chat_md("A", numbered_exchanges(2)));
  testing::write_memory_session(home_, "s-b", testing::memory_chat_md("B", numbered_exchanges(2)));
  std::atomic<int> requests{0};
  FakeModelServer flaky(testing::memory_embeddings_handler(&drop_, [&] {
    // Each session has 2 + 1 = 3 texts and so takes one request. The hook runs before the answer
    // is built, so raising `drop_` on the second request shortens the answer for the second
    // session.
    if (++requests == 2) drop_ = 1;
  }));
  testing::memory_prefs_on(flaky);
  auto status = rebuild_semantic_memory();
  // The call itself succeeds; the failure is reported inside the returned status.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->setup_state, "failed");
  EXPECT_EQ(status->last_error, std::optional<std::string>(kSnapshotSizeMismatch));
  // The two fragments of the session finished before the fault. Sessions are written one after
  // another, so a later failure does not undo them.
  EXPECT_EQ(status->entry_count, 2u);
  EXPECT_FALSE(semantic_memory_rebuild_running().load());
  // A rebuild reports under `memory.maintenance`, not under the `memory.update` event of single
  // sessions.
  const auto events = home_.log_events("memory.maintenance");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"status", "rebuild_failed"}, {"error_code", kSnapshotSizeMismatch}}));
}

}  // namespace
}  // namespace halvet
