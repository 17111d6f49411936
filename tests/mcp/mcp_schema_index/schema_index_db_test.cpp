// The schema index file: tables, meta keys, the row upsert in both tables, prune, the
// model reset, the dimension checks and their exact texts, and the stored blob form.
#include "mcp/mcp_schema_index/schema_index_db.h"

#include <gtest/gtest.h>

#include <chrono>

#include "infra/llm/embedding.h"
#include "infra/text.h"
#include "infra/time.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

// These tests run the schema index file against a real SQLite database in an isolated home folder.
// The fixture opens the index and creates its tables, then each test writes rows or meta keys and
// reads them back through the API or plain SQL. Two tables hold every tool, a main one with the
// vector and a full-text one, and much of the checking is that they change together. The recorded
// model and dimension are the other shared state: a reset for a model comes first, then the
// dimension check, then the rows.
SchemaIndexRow index_row(std::string alias, std::string server = "srv", std::string text = "text") {
  return SchemaIndexRow{std::move(server), alias, "tool", "desc", "discovery", std::string(64, 'a'), std::move(text)};
}

class SchemaIndexDbTest : public testing::IsolatedHomeTest {
 protected:
  // Returns the open connection by moving it out of the result. EXPECT is used because gtest's
  // ASSERT macros only work in functions that return void, so a failure here is reported without
  // ending the test.
  sqlite::Database open_index() {
    auto db = open_schema_index();
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(create_schema_index_tables(*db));
    return std::move(*db);
  }
  static std::int64_t count_in(sqlite::Database& db, std::string_view table) {
    // SQL parameters cannot stand for a table name, so it is joined into the text; pass only fixed
    // names from the tests.
    auto statement = db.prepare(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement->column_int(0).value_or(-1);
  }
  // A key that was never written reads as nullopt, which is distinct from a stored blank value.
  static std::optional<std::string> meta(sqlite::Database& db, std::string_view key) {
    return read_schema_meta(db, key).value();
  }
};

TEST_F(SchemaIndexDbTest, OpenCreatesTheStateFolderAndTablesTwiceChangeNothing) {
  auto db = open_index();
  EXPECT_TRUE(std::filesystem::exists(home_.app_data() / "mcp" / ".state" / "schema_index.sqlite3"));
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_srv__a"), {1.0f, 2.0f}));
  ASSERT_TRUE(write_schema_meta(db, kSchemaMetaEmbeddingModel, "m"));
  // The tables already exist and hold data by now. Creation is repeated on an existing index, so
  // it must neither fail nor clear the row and the recorded model.
  ASSERT_TRUE(create_schema_index_tables(db));
  EXPECT_EQ(count_in(db, "schema_tools"), 1);
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 1);
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingModel), "m");
  EXPECT_EQ(meta(db, "absent"), std::nullopt);
  // Writing a key that exists replaces its value.
  ASSERT_TRUE(write_schema_meta(db, kSchemaMetaEmbeddingModel, "n"));
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingModel), "n");
}

TEST_F(SchemaIndexDbTest, UpsertTwiceLeavesOneRowPerTableWithTheSecondTexts) {
  auto db = open_index();
  // With the clock fixed, the timestamp can be compared as exact text. The 250 ms step before the
  // second upsert shows up as .250, proving that an update also renews updated_at.
  ScopedFakeClock clock(from_epoch_ms(1'748'766'600'000));  // 2025-06-01T08:30:00Z
  std::vector<float> wide(768, 0.0f);
  wide[0] = 1.5f;  // 0x3FC00000
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_srv__a", "srv", "first"), wide));
  clock.advance(250ms);
  SchemaIndexRow second = index_row("mcp_srv__a", "srv2", "second words");
  second.role = "execute";
  ASSERT_TRUE(upsert_schema_tool(db, second, {0.5f}));
  EXPECT_EQ(count_in(db, "schema_tools"), 1);
  // A full-text table has no unique constraint on the alias, so inserting again without removing
  // the old entry would leave two rows here.
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 1);

  auto select = db.prepare("SELECT server_name, role, embedding_text, embedding, updated_at FROM schema_tools");
  ASSERT_TRUE(select && select->step().value());
  EXPECT_EQ(select->column_text(0).value(), "srv2");
  EXPECT_EQ(select->column_text(1).value(), "execute");
  EXPECT_EQ(select->column_text(2).value(), "second words");
  // The second vector has one float where the first had 768. The blob is replaced as a whole, and
  // the upsert itself does not compare lengths; that is left to the dimension check.
  EXPECT_EQ(select->column_blob(3).value(), f32_vec_to_blob({0.5f}));
  EXPECT_EQ(select->column_text(4).value(), "2025-06-01T08:30:00.250+00:00");
  // Only the second text contains this word, so a match shows that the search entry was rewritten
  // along with the main row.
  auto fts = db.prepare("SELECT server_name FROM schema_tools_fts WHERE schema_tools_fts MATCH 'second'");
  ASSERT_TRUE(fts && fts->step().value());
  EXPECT_EQ(fts->column_text(0).value(), "srv2");

  // The stored form of a 768-float vector: 3072 bytes, first float little-endian.
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_srv__wide"), wide));
  auto blob = db.prepare("SELECT embedding FROM schema_tools WHERE alias_name = 'mcp_srv__wide'");
  ASSERT_TRUE(blob && blob->step().value());
  const std::string bytes = blob->column_blob(0).value();
  EXPECT_EQ(bytes.size(), 3072u);
  // 1.5f is 0x3FC00000, stored lowest byte first as 00 00 C0 3F. The explicit length 4 is needed
  // because the literal starts with a zero byte, where a plain C string would end.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\xC0\x3F", 4));
}

TEST_F(SchemaIndexDbTest, AFailedUpsertKeepsThePreviousRowInBothTables) {
  // A plain table stands in for the full-text one so that a trigger can refuse its insert.
  auto opened = open_schema_index();
  ASSERT_TRUE(opened);
  sqlite::Database db = std::move(*opened);
  // This has to run before the tables are created: creation leaves an existing table of that name
  // alone, and SQLite does not allow triggers on virtual tables.
  ASSERT_TRUE(db.execute_batch(
      "CREATE TABLE schema_tools_fts (alias_name, server_name, original_name, description, embedding_text)"));
  ASSERT_TRUE(create_schema_index_tables(db));
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_srv__a", "srv", "old"), {1.0f}));
  // The trigger is added only after the `old` row is in, so it refuses just the second upsert.
  ASSERT_TRUE(db.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON schema_tools_fts "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The refusal hits one table only. Anything the upsert had already changed in either table must
  // be rolled back, or the two would disagree about this alias.
  auto failed = upsert_schema_tool(db, index_row("mcp_srv__a", "srv", "new"), {2.0f});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  for (const char* table : {"schema_tools", "schema_tools_fts"}) {
    auto select = db.prepare(std::string("SELECT embedding_text FROM ") + table);
    ASSERT_TRUE(select && select->step().value());
    EXPECT_EQ(select->column_text(0).value(), "old") << table;
    // A second step without a row proves that `old` is the only one left, not merely the first.
    EXPECT_FALSE(select->step().value()) << table;
  }
}

TEST_F(SchemaIndexDbTest, PruneDeletesAliasesNotAmongTheRows) {
  auto db = open_index();
  for (const char* alias : {"mcp_s__a", "mcp_s__b", "mcp_s__c"})
    ASSERT_TRUE(upsert_schema_tool(db, index_row(alias), {1.0f}));
  const std::vector<SchemaIndexRow> all{index_row("mcp_s__a"), index_row("mcp_s__b"), index_row("mcp_s__c")};
  EXPECT_EQ(prune_schema_tools(db, all).value(), 0u);
  // Deletes a and c, hence 2. mcp_s__new is not stored, and prune does not add it; the list only
  // says what may stay.
  EXPECT_EQ(prune_schema_tools(db, {index_row("mcp_s__b"), index_row("mcp_s__new")}).value(), 2u);
  EXPECT_EQ(load_schema_hashes(db).value(), (std::map<std::string, std::string>{{"mcp_s__b", std::string(64, 'a')}}));
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 1);
  // An empty list means that no tool is kept, so the last row goes too. It is not read as nothing
  // to do.
  EXPECT_EQ(prune_schema_tools(db, {}).value(), 1u);
  EXPECT_EQ(count_in(db, "schema_tools"), 0);
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 0);
}

TEST_F(SchemaIndexDbTest, PruneAgainstReadHashesLeavesThemStandingForTheStore) {
  auto db = open_index();
  for (const char* alias : {"mcp_s__a", "mcp_s__b", "mcp_s__c"})
    ASSERT_TRUE(upsert_schema_tool(db, index_row(alias), {1.0f}));
  // Holds alias to hash for all three rows. Passing it on spares the prune a second read of the
  // table.
  auto stored = load_schema_hashes(db).value();
  // This overload also removes the deleted aliases from the map, leaving only mcp_s__b. The caller
  // can go on comparing hashes with it without loading them again.
  EXPECT_EQ(prune_schema_tools(db, {index_row("mcp_s__b"), index_row("mcp_s__new")}, stored).value(), 2u);
  EXPECT_EQ(stored, load_schema_hashes(db).value());
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"mcp_s__b", std::string(64, 'a')}}));
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 1);
}

TEST_F(SchemaIndexDbTest, ResetForAnotherModelEmptiesTheIndex) {
  auto db = open_index();
  // No model is recorded yet, so this call just sets one on an empty index.
  ASSERT_TRUE(reset_schema_index_for_model(db, "model-a"));
  // With no dimension recorded, the check stores the given one, here 3, and succeeds.
  ASSERT_TRUE(check_schema_dimension_meta(db, 3));
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_s__a"), {1.0f, 2.0f, 3.0f}));

  // The same model with blanks around it: nothing deleted, the trimmed name recorded.
  ASSERT_TRUE(reset_schema_index_for_model(db, "  model-a \t"));
  EXPECT_EQ(count_in(db, "schema_tools"), 1);
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingModel), "model-a");
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingDimensions), "3");

  // Vectors of different models cannot be compared, so the rows go from both tables, and the
  // dimension is forgotten with them.
  ASSERT_TRUE(reset_schema_index_for_model(db, "model-b"));
  EXPECT_EQ(count_in(db, "schema_tools"), 0);
  EXPECT_EQ(count_in(db, "schema_tools_fts"), 0);
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingModel), "model-b");
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingDimensions), std::nullopt);
}

TEST_F(SchemaIndexDbTest, ModelChangeOnARowlessIndexForgetsTheOldDimension) {
  auto db = open_index();
  ASSERT_TRUE(reset_schema_index_for_model(db, "model-a"));
  ASSERT_TRUE(check_schema_dimension_meta(db, 3));  // recorded, but no row stored
  ASSERT_TRUE(reset_schema_index_for_model(db, "model-a"));
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingDimensions), "3");  // same model keeps it
  // The reset has to go by the model name and not by whether rows exist. If the 3 stayed behind,
  // the 5-long vector below would be refused.
  ASSERT_TRUE(reset_schema_index_for_model(db, "model-b"));
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingDimensions), std::nullopt);
  EXPECT_TRUE(check_schema_dimension_meta(db, 5));  // the new model's first vector
  EXPECT_EQ(meta(db, kSchemaMetaEmbeddingDimensions), "5");
}

TEST_F(SchemaIndexDbTest, DimensionAndModelChecks) {
  auto db = open_index();
  // The cases follow the order of the checks: model missing or blank, model different, dimension
  // missing, dimension different. Each step below repairs one thing so that the next message can
  // appear.
  EXPECT_EQ(check_schema_model_meta(db, "m", 4).error(), "MCP schema index is missing embedding model metadata");
  ASSERT_TRUE(write_schema_meta(db, kSchemaMetaEmbeddingModel, "  "));
  EXPECT_EQ(check_schema_model_meta(db, "m", 4).error(), "MCP schema index is missing embedding model metadata");
  ASSERT_TRUE(write_schema_meta(db, kSchemaMetaEmbeddingModel, " m "));
  EXPECT_EQ(check_schema_model_meta(db, "m", 4).error(), "MCP schema index is missing embedding dimension metadata");
  // Still no dimension is recorded, yet the model mismatch is the error reported, so the model is
  // compared first. Both names appear trimmed in the text.
  EXPECT_EQ(check_schema_model_meta(db, " other ", 4).error(),
            "MCP schema index was built with embedding model `m` but current model is `other`");

  // A zero length is refused before anything is recorded; otherwise the call below with 4 would
  // fail against a stored 0.
  EXPECT_EQ(check_schema_dimension_meta(db, 0).error(), "Embedding service returned an empty MCP schema vector");
  ASSERT_TRUE(check_schema_dimension_meta(db, 4));
  // The first call recorded 4, and this one only compares with it.
  ASSERT_TRUE(check_schema_dimension_meta(db, 4));
  EXPECT_EQ(check_schema_dimension_meta(db, 5).error(),
            "MCP schema index was built with embedding dimension 4 but current schema vector has dimension 5. "
            "Rebuild MCP schema index.");
  EXPECT_TRUE(check_schema_model_meta(db, "m", 4));
  // The query side has its own wording, without the advice to rebuild that the schema vector's
  // message carries.
  EXPECT_EQ(check_schema_model_meta(db, "m", 3).error(),
            "MCP schema index was built with embedding dimension 4 but current query vector has dimension 3");
  ASSERT_TRUE(write_schema_meta(db, kSchemaMetaEmbeddingDimensions, "x4"));
  EXPECT_EQ(check_schema_model_meta(db, "m", 4).error(), "Invalid MCP schema embedding dimension metadata: x4");
  EXPECT_EQ(check_schema_dimension_meta(db, 4).error(), "Invalid MCP schema embedding dimension metadata: x4");
}

TEST(SchemaDimension, ParseTable) {
  struct Case {
    std::string text;
    // nullopt means the text must be refused.
    std::optional<std::uint64_t> value;
  };
  // Outer blanks and a leading plus are accepted, while zero, signs without digits, fractions and
  // inner blanks are not. 18446744073709551615 is the largest 64-bit unsigned value; one more must
  // be an error and must not wrap round to 0.
  const Case cases[] = {
      {" 1024 ", 1024},  {"+1024", 1024}, {"0", std::nullopt},  {"-1", std::nullopt}, {"1024.0", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"1 024", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_schema_dimension(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // The message quotes the text trimmed, not as it was stored.
      EXPECT_EQ(parsed.error(), "Invalid MCP schema embedding dimension metadata: " + std::string(trim(c.text)));
    }
  }
}

TEST_F(SchemaIndexDbTest, LoadEmbeddingsKeepsTheCandidatesAndDecodesBlobs) {
  auto db = open_index();
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_a__x", "a", "ta"), {1.0f, 2.0f}));
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_b__x", "b", "tb"), {3.0f}));
  ASSERT_TRUE(upsert_schema_tool(db, index_row("mcp_c__x", "c", "tc"), {4.0f}));
  // Writes the blob straight into the table, since an upsert always stores four bytes per float.
  // Ten bytes are two floats and a half.
  ASSERT_TRUE(db.execute("UPDATE schema_tools SET embedding = ?1 WHERE alias_name = 'mcp_c__x'",
                         sqlite::Statement::Blob{std::string(10, '\x01')}));
  // The names are servers, not aliases, so the row of server b is left out. A row with an
  // undecodable blob is still returned, with an empty vector, and does not fail the load.
  auto rows = load_schema_embeddings(db, {"a", "c"});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (SchemaEmbeddingRow{"a", "mcp_a__x", "ta", {1.0f, 2.0f}}));
  EXPECT_EQ((*rows)[1], (SchemaEmbeddingRow{"c", "mcp_c__x", "tc", {}}));  // 10 bytes: no vector
}

}  // namespace
}  // namespace halvet
