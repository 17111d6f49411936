// The memory database (schema, migration, meta, clearing), the state file and the status
// with its repairs, the embedding signature checks, and the memory switches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "chat/semantic_memory/memory_db.h"
#include "chat/semantic_memory/memory_settings.h"
#include "chat/semantic_memory/memory_state.h"
#include "infra/text.h"
#include "chat/semantic_memory/memory_indexing.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/llm/embedding.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "infra/text.h"
#include "runtime/prefs.h"
#include "chat/semantic_memory/memory_fixture.h"
#include "infra/text.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHomeTest;
using testing::memory_db_or_die;
using testing::memory_rows;

// A fatal assertion in a helper returns from the helper only, so after a failure here the calling
// test goes on with the old preference.
void set_memory_pref(bool enabled) {
  ASSERT_TRUE(update_user_preferences([enabled](UserPreferences& prefs) -> Status {
    prefs.semantic_memory_enabled = enabled;
    return ok();
  }));
}

// One catalogue row (and `fragments` fragment rows) written with the given model.
void insert_memory_session(sqlite::Database& db, const std::string& id, int fragments, std::string_view model,
                           std::size_t dimension = 4) {
  // Skips chat files and embedding altogether and hands a finished snapshot to the row writer. The
  // chat path names no real file, because the writer only stores it.
  IndexedSessionSnapshot snapshot;
  snapshot.session_id = id;
  snapshot.chat_path = "/x/" + id + "/chat.md";
  snapshot.title = "T " + id;
  snapshot.created_at = snapshot.updated_at = "2026-03-01T10:00:00+00:00";
  snapshot.content_hash = "h-" + id;
  snapshot.summary_text = "summary of " + id;
  // The summary and the fragments share one length, so a test that passes 1024 gets a consistent
  // index of that dimension.
  snapshot.summary_embedding = std::vector<float>(dimension, 0.5f);
  for (int i = 0; i < fragments; ++i) {
    snapshot.fragments.push_back({id + "-f" + std::to_string(i), id, i, "u", "a", "text", std::vector<float>(dimension, 1.0f),
                                  snapshot.created_at, snapshot.updated_at});
  }
  // The row writer takes no model argument; it finds the model through this variable and records
  // it as the signature. The override lasts until the function returns.
  ScopedEnv env("LLM_EMBEDDING_MODEL", std::string(model));
  ASSERT_TRUE(replace_session_memory_rows(db, snapshot));
}

// On a read failure the error itself becomes the text, so a failing comparison shows the cause
// instead of ending the test on a missing value.
std::string state_file_text() {
  auto text = read_file_text(*memory_state_path());
  return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

// Nothing is prepared here: a test starts without a state file or a database, which the tests for
// missing files rely on.
class MemoryStoreTest : public IsolatedHomeTest {};

TEST_F(MemoryStoreTest, OpeningCreatesFoldersAndSixObjectsAndChangesNothingTheSecondTime) {
  auto db = memory_db_or_die();
  EXPECT_TRUE(fs::exists(home_.app_data() / "memory" / "long_term" / "session_memory.sqlite3"));
  // Counts by name three tables or virtual tables, their two indexes and the search table, so one
  // that is missing or renamed changes the total of 6.
  EXPECT_EQ(memory_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('meta', 'session_catalog', "
                            "'session_fragments', 'idx_session_catalog_updated_at', "
                            "'idx_session_fragments_session_id', 'session_catalog_fts')"),
            6);
  ASSERT_TRUE(upsert_memory_meta(db, "k", "v1"));
  // Writing the same key again replaces its value; the count of one row below confirms that no
  // second row appears.
  ASSERT_TRUE(upsert_memory_meta(db, "k", "v2"));
  // Opens the file a second time while the first handle is still open. The schema steps run over
  // existing tables and must leave the data as it is.
  auto again = memory_db_or_die();
  EXPECT_EQ(read_memory_meta(again, "k").value(), std::optional<std::string>("v2"));
  EXPECT_EQ(memory_rows(again, "SELECT COUNT(*) FROM meta WHERE key = 'k'"), 1);
  // An absent key is a success with an empty optional, not an error. The same goes for the hash of
  // a session that was never indexed.
  EXPECT_EQ(read_memory_meta(again, "absent").value(), std::nullopt);
  EXPECT_EQ(stored_content_hash(again, "never-indexed").value(), std::nullopt);
}

// Builds old catalogue tables by hand, opens them through the normal path and checks that the
// missing column was added and filled: 'deck-maker' is copied from `active_skill`, and without
// that column the new one holds an empty string.
TEST_F(MemoryStoreTest, ALegacyFileGainsSkillContextFromActiveSkill) {
  const fs::path dir = home_.app_data() / "memory" / "long_term";
  struct Case {
    const char* name;
    const char* create;
    const char* expected_skill;
  } cases[] = {
      {"with active_skill",
       "CREATE TABLE session_catalog (session_id TEXT PRIMARY KEY, chat_path TEXT NOT NULL, title TEXT NOT NULL, "
       "active_skill TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, content_hash TEXT NOT NULL, "
       "turn_count INTEGER NOT NULL, summary_text TEXT NOT NULL, summary_embedding BLOB NOT NULL);"
       "INSERT INTO session_catalog VALUES('s', 'p', 't', 'deck-maker', 'c', 'u', 'h', 1, 'sum', x'');",
       "deck-maker"},
      {"with neither",
       "CREATE TABLE session_catalog (session_id TEXT PRIMARY KEY, chat_path TEXT NOT NULL, title TEXT NOT NULL, "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, content_hash TEXT NOT NULL, "
       "turn_count INTEGER NOT NULL, summary_text TEXT NOT NULL, summary_embedding BLOB NOT NULL);"
       "INSERT INTO session_catalog VALUES('s', 'p', 't', 'c', 'u', 'h', 1, 'sum', x'');",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the database of the previous case, or the CREATE TABLE below would meet an existing
    // table.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      // The inner scope closes this handle before the memory code opens and migrates the same
      // file.
      auto raw = sqlite::Database::open(dir / "session_memory.sqlite3");
      ASSERT_TRUE(raw && raw->execute_batch(c.create));
    }
    auto db = memory_db_or_die();
    auto columns = session_catalog_columns(db).value();
    EXPECT_TRUE(columns.contains("skill_context"));
    auto statement = db.prepare("SELECT skill_context FROM session_catalog");
    // `step` returns true when it has a row, so this also checks that the old row survived the
    // migration.
    ASSERT_TRUE(statement && statement->step().value());
    EXPECT_EQ(statement->column_text(0).value(), c.expected_skill);
  }
  // The row writer fills both columns of a legacy file.
  IndexedSessionSnapshot snapshot;
  snapshot.session_id = "legacy";
  // Set in the snapshot once and expected in both columns further down.
  snapshot.skill_context = "writer";
  snapshot.summary_embedding = {1.0f, 2.0f};
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto raw = sqlite::Database::open(dir / "session_memory.sqlite3");
    const std::string create = cases[0].create;
    // Cuts the script at its INSERT, leaving an empty table in the old layout. There
    // `active_skill` is NOT NULL without a default, so a writer that left it out would be refused.
    ASSERT_TRUE(raw && raw->execute_batch(create.substr(0, create.find("INSERT"))));
  }
  auto legacy = memory_db_or_die();
  ASSERT_TRUE(replace_session_memory_rows(legacy, snapshot));
  auto row = legacy.prepare("SELECT active_skill, skill_context FROM session_catalog WHERE session_id = 'legacy'");
  ASSERT_TRUE(row && row->step().value());
  EXPECT_EQ(row->column_text(0).value(), "writer");
  EXPECT_EQ(row->column_text(1).value(), "writer");
}

// Clearing removes the sessions, the fragments, the search rows and the signature, so that another
// model or dimension can be used afterwards, but the switch kept in the same meta table stays.
TEST_F(MemoryStoreTest, ClearingEmptiesRowsAndSignatureButKeepsEnabled) {
  auto db = memory_db_or_die();
  insert_memory_session(db, "s1", 2, "m-a");
  ASSERT_TRUE(upsert_memory_meta(db, kMetaEnabled, "true"));
  EXPECT_EQ(count_memory_fragments(db).value(), 2u);
  ASSERT_TRUE(clear_session_memory_tables(db));
  EXPECT_EQ(count_memory_sessions(db).value(), 0u);
  EXPECT_EQ(count_memory_fragments(db).value(), 0u);
  // The search table is checked on its own, because rows left there would still match text of
  // sessions that are gone.
  EXPECT_EQ(memory_rows(db, "SELECT COUNT(*) FROM session_catalog_fts"), 0);
  EXPECT_EQ(read_memory_meta(db, kMetaEmbeddingModel).value(), std::nullopt);
  EXPECT_EQ(read_memory_meta(db, kMetaEmbeddingDimensions).value(), std::nullopt);
  EXPECT_EQ(read_memory_meta(db, kMetaEnabled).value(), std::optional<std::string>("true"));
}

TEST_F(MemoryStoreTest, AFailedReplacementRollsBackAndKeepsTheEarlierRows) {
  auto db = memory_db_or_die();
  // These three fragments and their summary are what must still be there at the end.
  insert_memory_session(db, "s1", 3, "qwen3-embedding-0.6b");
  IndexedSessionSnapshot broken;
  broken.session_id = "s1";
  broken.summary_text = "new summary";
  broken.summary_embedding = std::vector<float>(4, 0.5f);
  const IndexedFragment twice{"same-id", "s1", 0, "u", "a", "t", std::vector<float>(4, 1.0f), "", ""};
  broken.fragments = {twice, twice};  // the second insert breaks the primary key
  // The snapshot uses the id of the stored session, so it really replaces it. The duplicate shows
  // up only at the second fragment, after part of the work is done.
  auto replaced = replace_session_memory_rows(db, broken);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("UNIQUE constraint failed"), std::string::npos) << replaced.error();
  // Neither 0 nor 1: everything done before the failing insert was undone in the same transaction.
  EXPECT_EQ(count_memory_fragments(db).value(), 3u);
  EXPECT_EQ(memory_rows(db, "SELECT COUNT(*) FROM session_catalog WHERE summary_text = 'summary of s1'"), 1);
  // The search row is part of that transaction too, so there is exactly one and no duplicate for
  // the new summary.
  EXPECT_EQ(memory_rows(db, "SELECT COUNT(*) FROM session_catalog_fts"), 1);
}

// The preference and the setup state are separate values: memory can be enabled while its state is
// still "disabled", which is what a missing file reads as.
TEST_F(MemoryStoreTest, AMissingStateIsTheDisabledDefaultAndWritesNothing) {
  set_memory_pref(true);
  auto status = semantic_memory_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->setup_state, "disabled");
  EXPECT_EQ(status->entry_count, 0u);
  const std::string json = to_json_text(status->to_json());
  // The status leaves absent optional fields out of its JSON, whereas the state file writes them
  // as null.
  EXPECT_EQ(json.find("last_updated_at"), std::string::npos);
  EXPECT_EQ(json.find("last_error"), std::string::npos);
  // Asking for the status must not create the file.
  EXPECT_FALSE(fs::exists(*memory_state_path()));
}

TEST_F(MemoryStoreTest, StateFileFormatAndReadingRules) {
  ScopedFakeClock clock(from_epoch_ms(1'767'225'600'120));
  // Wrong values for backend, model and path on purpose: saving replaces the first and the last
  // with the fixed backend and the real database path, and the blank model with the default one.
  LongTermMemoryState state{"failed", "other-backend", "  ", "/elsewhere/db", 7, std::nullopt, std::string("boom")};
  ASSERT_TRUE(save_memory_state(state));
  const std::string path = path_to_string_lossy(*memory_db_path());
  // Compares the whole text, so the order of the keys, the indentation and the missing final
  // newline are all part of the format. `last_updated_at` is null because saving does not fill in
  // the time by itself.
  EXPECT_EQ(state_file_text(), "{\n  \"setup_state\": \"failed\",\n  \"backend\": \"sqlite_session_index_v1\",\n"
                               "  \"model_name\": \"qwen3-embedding-0.6b\",\n  \"storage_path\": " +
                                   to_json_text(Json(path)) +
                                   ",\n  \"entry_count\": 7,\n  \"last_updated_at\": null,\n  \"last_error\": \"boom\"\n}");
  struct Case {
    const char* name;
    const char* text;
    // Empty when the file is expected to load.
    std::optional<std::string> error_part;
  } cases[] = {
      {"no entry_count", R"({"setup_state":"ready","backend":"b","model_name":"m","storage_path":"p"})",
       "missing field `entry_count`"},
      {"no last_error", R"({"setup_state":"ready","backend":"b","model_name":"m","storage_path":"p","entry_count":1})",
       std::nullopt},
      {"twice", R"({"setup_state":"ready","setup_state":"failed","backend":"b","model_name":"m","storage_path":"p","entry_count":1})",
       "duplicate field `setup_state`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(*memory_state_path(), c.text));
    auto loaded = load_memory_state();
    if (c.error_part) {
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().find(*c.error_part), std::string::npos) << loaded.error();
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->last_error, std::nullopt);
      // Loading corrects the fields as saving does: "b" and "p" from the file are replaced by the
      // real backend and path.
      EXPECT_EQ(loaded->backend, "sqlite_session_index_v1");
      EXPECT_EQ(loaded->storage_path, path);
    }
  }
  // An invalid file fails the status until it is rewritten.
  set_memory_pref(true);
  ASSERT_TRUE(write_file_atomic(*memory_state_path(), "{"));
  EXPECT_FALSE(semantic_memory_status());
  // Updating works although the file on disk cannot be parsed, and this is the way out of the
  // error above.
  ASSERT_TRUE(update_memory_state("ready", 0, std::nullopt));
  EXPECT_TRUE(semantic_memory_status());
}

// Two threads write the same file 500 times each; whichever write lands last, the file must hold
// one complete state and never a mix of two.
TEST_F(MemoryStoreTest, OneWholeStateAfterConcurrentSaves) {
  auto save_many = [](std::string_view setup) {
    for (int i = 0; i < 500; ++i) {
      // The error text repeats the first letter of the state, 200 times 'r' or 'f', so a file
      // pieced together from two writes would not match itself.
      LongTermMemoryState state{std::string(setup), "", "m", "", static_cast<std::uint64_t>(i), std::nullopt,
                                std::string(200, setup[0])};
      // Records the failure and goes on, so the threads still finish and can be joined.
      if (!save_memory_state(state)) ADD_FAILURE() << "save failed";
    }
  };
  std::thread a(save_many, "ready");
  std::thread b(save_many, "failed");
  a.join();
  b.join();
  auto loaded = load_memory_state();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->setup_state == "ready" || loaded->setup_state == "failed");
  EXPECT_EQ(loaded->last_error, std::string(200, loaded->setup_state[0]));
  // Returns how many temporary files it found, so 0 means that every save cleaned up after itself.
  EXPECT_EQ(remove_atomic_write_leftovers(memory_state_path()->parent_path()), 0u);
}

// A stored "rebuilding" with no rebuild running means that one was cut short. The status turns it
// into "failed", but leaves it alone while a rebuild runs or memory is off.
TEST_F(MemoryStoreTest, StatusRepairsAnInterruptedRebuildOnlyWhileEnabledAndIdle) {
  LongTermMemoryState rebuilding{"rebuilding", "", "m", "", 3, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool enabled;
    bool running;
    const char* expected;
  } cases[] = {{"enabled, idle", true, false, "failed"},
               {"rebuild running", true, true, "rebuilding"},
               {"disabled", false, false, "rebuilding"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_memory_pref(c.enabled);
    ASSERT_TRUE(save_memory_state(rebuilding));
    semantic_memory_rebuild_running().store(c.running);
    auto status = semantic_memory_status();
    // Lowered before the assertions: the flag belongs to the whole process, and a test that ended
    // early would leave it raised for the next one.
    semantic_memory_rebuild_running().store(false);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->setup_state, c.expected);
    // The file must agree with the answer, so the repair is saved and not just reported.
    EXPECT_EQ(load_memory_state()->setup_state, c.expected);
    if (std::string_view(c.expected) == "failed") {
      EXPECT_EQ(status->last_error, std::optional<std::string>(kInterruptedRebuildMessage));
      EXPECT_EQ(status->entry_count, 0u);  // the database, opened afresh, holds no fragment
    }
  }
}

TEST_F(MemoryStoreTest, StatusOfAReadyStateFollowsTheDatabase) {
  set_memory_pref(true);
  {
    auto db = memory_db_or_die();
    // 5 + 7 = 12 fragments in the database, while the state saved below claims 10, so the tests
    // can tell which of the two a status uses.
    insert_memory_session(db, "s1", 5, "qwen3-embedding-0.6b");
    insert_memory_session(db, "s2", 7, "qwen3-embedding-0.6b");
  }
  ASSERT_TRUE(save_memory_state({"ready", "", "m", "", 10, std::nullopt, std::nullopt}));
  set_memory_pref(false);
  // With memory off the stored number is passed on as it is and the database is not consulted.
  EXPECT_EQ(semantic_memory_status()->entry_count, 10u);
  EXPECT_EQ(load_memory_state()->entry_count, 10u);
  set_memory_pref(true);
  // With memory on the count comes from the database, and the check after it shows that the
  // corrected number is saved too.
  EXPECT_EQ(semantic_memory_status()->entry_count, 12u);
  EXPECT_EQ(load_memory_state()->entry_count, 12u);
  // Another configured model: failed, naming the stored one first.
  ScopedEnv env("LLM_EMBEDDING_MODEL", "new-model");
  auto status = semantic_memory_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->setup_state, "failed");
  EXPECT_EQ(status->last_error, std::optional<std::string>("Semantic memory was indexed with embedding model "
                                                           "`qwen3-embedding-0.6b` but the current model is "
                                                           "`new-model`. Rebuild semantic memory."));
  EXPECT_EQ(load_memory_state()->setup_state, "failed");
}

TEST_F(MemoryStoreTest, AnEmptyFragmentTableGivesEntryCountZero) {
  set_memory_pref(true);
  // No database exists yet, so 41 has nothing behind it; the status opens an empty one and counts
  // 0.
  ASSERT_TRUE(save_memory_state({"ready", "", "m", "", 41, std::nullopt, std::nullopt}));
  auto status = semantic_memory_status();
  ASSERT_TRUE(status) << status.error();
  // A count of zero stays in the JSON, unlike optional fields without a value.
  EXPECT_NE(to_json_text(status->to_json()).find("\"entry_count\":0,"), std::string::npos);
}

// Covers parsing the stored dimension text, comparing it with a new vector, and falling back to
// the stored vectors when the metadata is gone.
TEST_F(MemoryStoreTest, EmbeddingDimensionsAndVectorChecks) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{" +768 ", 768}, {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
               {"12ab", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    auto parsed = parse_embedding_dimension(c.text);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.value) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "Semantic memory index has invalid embedding dimension metadata: " +
                                    std::string(trim(c.text)));
    }
  }
  auto db = memory_db_or_die();
  // A vector of length 0 is refused even when nothing is stored yet.
  EXPECT_EQ(check_embedding_vector(db, "m", 0).error(), kEmptyIndexVectorMessage);
  // With no dimension stored there is nothing to compare, so a length of 3 passes.
  EXPECT_TRUE(check_embedding_vector(db, "m", 3));
  insert_memory_session(db, "s1", 1, "m", 1024);
  EXPECT_EQ(check_embedding_vector(db, "m", 768).error(),
            "Semantic memory was indexed with embedding dimension 1024 but the current embedding endpoint "
            "returned 768. Rebuild semantic memory.");
  // Without dimension metadata the stored summary vector tells it: 3072 bytes are 768.
  ASSERT_TRUE(db.execute("DELETE FROM meta WHERE key = ?1", kMetaEmbeddingDimensions));
  // With the metadata row gone the number is worked out from the summary vector: 1024 floats of 4
  // bytes are 4096 bytes.
  EXPECT_EQ(read_embedding_signature(db).value()->dimensions, 1024u);
  ASSERT_TRUE(db.execute("UPDATE session_catalog SET summary_embedding = ?1",
                         sqlite::Statement::Blob{std::string(3072, '\0')}));
  EXPECT_EQ(read_embedding_signature(db).value()->dimensions, 768u);
  ASSERT_TRUE(db.execute("DELETE FROM meta WHERE key = ?1", kMetaEmbeddingModel));
  // Rows without a recorded model cannot be matched to the current one, so the check asks for a
  // rebuild instead of assuming that they fit.
  EXPECT_EQ(check_memory_model_signature(db, "m").error(),
            "Semantic memory index predates embedding signature tracking. Rebuild semantic memory.");
}

TEST_F(MemoryStoreTest, OverviewMirrorsStatusAndRulesFile) {
  set_memory_pref(true);
  ASSERT_TRUE(update_memory_state("ready", 0, std::nullopt));
  auto overview = load_memory_overview(std::string_view("en"));
  ASSERT_TRUE(overview) << overview.error();
  const OrderedJson json = overview->to_json();
  // Compared as text, which works because the ordered JSON type keeps its keys in the order they
  // were inserted.
  EXPECT_EQ(to_json_text(json["summary"]), R"({"rules_ready":true,"memory_enabled":true,"setup_state":"ready","entry_count":0})");
  // No rules file was written in this test, so the content is the default template for the
  // language asked for.
  EXPECT_EQ(json["global_rules"]["content"], default_rules_template("en"));
  EXPECT_EQ(json["semantic_memory"]["setup_state"], "ready");
}

// ---- Switches ----

TEST_F(MemoryStoreTest, EnablingRecordsTheModelOrReportsAMismatchWithoutFailing) {
  // Starts with neither a database nor a state file; enabling creates both and ends "ready" with
  // no entries.
  auto enabled = enable_semantic_memory();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(enabled->setup_state, "ready");
  EXPECT_TRUE(enabled->enabled);
  EXPECT_EQ(enabled->entry_count, 0u);
  {
    auto db = memory_db_or_die();
    // No model is set in the environment here, so the default name is recorded.
    EXPECT_EQ(read_memory_meta(db, kMetaEmbeddingModel).value(), std::optional<std::string>("qwen3-embedding-0.6b"));
    EXPECT_EQ(read_memory_meta(db, kMetaEnabled).value(), std::optional<std::string>("true"));
    insert_memory_session(db, "s1", 2, "qwen3-embedding-0.6b");
  }
  // Taken after the first enabling, so that the comparisons below measure the later switches
  // alone.
  const std::uint64_t generation = memory_index_generation().load();
  auto disabled = disable_semantic_memory();
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->setup_state, "disabled");
  EXPECT_FALSE(load_user_preferences()->semantic_memory_enabled);
  // Turning memory off advances the generation, which makes indexing tasks that are still under
  // way stale.
  EXPECT_EQ(memory_index_generation().load(), generation + 1);
  auto again = enable_semantic_memory();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->setup_state, "ready");
  // Disabling did not delete the rows; both fragments are counted again.
  EXPECT_EQ(again->entry_count, 2u);
  EXPECT_EQ(memory_index_generation().load(), generation + 1);  // enabling does not advance it

  ScopedEnv env("LLM_EMBEDDING_MODEL", "other-model");
  auto mismatch = enable_semantic_memory();
  // A model mismatch is not an error of the call: the switch succeeds and the status carries
  // "failed" with the reason.
  ASSERT_TRUE(mismatch) << mismatch.error();
  EXPECT_EQ(mismatch->setup_state, "failed");
  EXPECT_NE(mismatch->last_error.value_or("").find("`qwen3-embedding-0.6b` but the current model is `other-model`"),
            std::string::npos);
}

TEST_F(MemoryStoreTest, AnUnreadableConfigFailsTheSwitchAndWritesNothing) {
  ASSERT_TRUE(write_file_atomic(*user_config_path(), "{not json"));
  EXPECT_FALSE(enable_semantic_memory());
  EXPECT_FALSE(disable_semantic_memory());
  // The user's file keeps its text exactly; it is not replaced by defaults when it cannot be
  // parsed.
  EXPECT_EQ(read_file_text(*user_config_path()).value(), "{not json");
  // The switch stops before it touches the memory state, so the two cannot drift apart.
  EXPECT_FALSE(fs::exists(*memory_state_path()));
}

TEST_F(MemoryStoreTest, ClearingKeepsOrDeletesTheFileByThePreference) {
  const fs::path db_path = *memory_db_path();
  // With memory on, clearing empties the tables and keeps the file; with memory off, it deletes
  // the file.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    set_memory_pref(on);
    {
      auto db = memory_db_or_die();
      insert_memory_session(db, "s1", 3, "qwen3-embedding-0.6b");
    }
    // Stand in for the side files that SQLite keeps next to a database in WAL mode. They are
    // placed after the handle above is closed, so that clearing finds them without an open
    // connection.
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_TRUE(write_file_atomic(db_path.string() + suffix, "x"));
    auto status = clear_semantic_memory();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->entry_count, 0u);
    EXPECT_EQ(status->setup_state, on ? "ready" : "disabled");
    // Follows the database file: present when memory is on, gone when it is off.
    EXPECT_EQ(status->initialized, on);
    EXPECT_EQ(fs::exists(db_path), on);
    if (!on) {
      // Both side files must go along with the database; left behind, they could be taken for
      // those of a new file with the same name.
      EXPECT_FALSE(fs::exists(db_path.string() + "-wal"));
      EXPECT_FALSE(fs::exists(db_path.string() + "-shm"));
    } else {
      auto db = memory_db_or_die();
      EXPECT_EQ(count_memory_sessions(db).value(), 0u);
      // Leaves no side files for the second pass, which writes its own. `fs::remove` just returns
      // false when the file is already gone.
      fs::remove(db_path.string() + "-wal");
      fs::remove(db_path.string() + "-shm");
    }
  }
}

TEST_F(MemoryStoreTest, TheOlderStoreGoesAndAFailedRebuildIsRecorded) {
  EXPECT_TRUE(remove_legacy_memory_store());  // nothing there
  const fs::path dir = *long_term_memory_dir();
  // A nested folder, so removing the old store has to be recursive.
  fs::create_directories(dir / "db" / "inner");
  ASSERT_TRUE(write_file_atomic(dir / "lancedb_worker.py", "print(1)"));
  fs::create_directories(dir / "runtime_workspace");
  ASSERT_TRUE(remove_legacy_memory_store());
  // A folder with content, a plain file and an empty folder are all gone after one call.
  for (const char* item : {"db", "lancedb_worker.py", "runtime_workspace"}) EXPECT_FALSE(fs::exists(dir / item));
  // A database that cannot be opened (a folder in its place) counts 0 fragments.
  fs::create_directories(*memory_db_path());
  auto failed = mark_memory_rebuild_failed("embedding down");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->setup_state, "failed");
  // The count could not be read, yet the failure is still recorded; 0 takes its place and the
  // given message is kept, not the error from opening the database.
  EXPECT_EQ(failed->entry_count, 0u);
  EXPECT_EQ(failed->last_error, std::optional<std::string>("embedding down"));
}

}  // namespace
}  // namespace halvet
