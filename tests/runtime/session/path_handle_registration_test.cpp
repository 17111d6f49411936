/*
 * Checks the table of path handles: which names it accepts, how it stamps and caps handles of each
 * kind, and what a new turn clears. Tests fill a PathHandleTable through the single or batch
 * registration call, move a fake clock between calls to give handles different ages, and then look
 * at the handle and metadata maps. Registration both adds an entry and prunes its kind, so the
 * order of calls and clock steps decides what survives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "infra/time.h"
#include "runtime/session/path_handles.h"

namespace halvet {
namespace {

// Path, kind and the expiring flag vary between tests; the two flags in the middle stay fixed.
PathHandleEntry registration_entry(PathHandleKind kind, std::string path = "/r", bool expires = false) {
  return PathHandleEntry{std::move(path), kind, true, false, expires};
}

std::size_t count_handles_of_kind(const PathHandleTable& t, PathHandleKind kind) {
  std::size_t n = 0;
  // The comparison adds 0 or 1 for each entry. Expiring handles are counted as well.
  for (const auto& item : t.path_handles) n += item.second.kind == kind;
  return n;
}

TEST(PathHandleRegistration, NameValidityOfSingleAndBatchForms) {
  struct Case {
    std::string name;
    std::optional<std::string> single_stored;  // what the single form stores, if anything
    std::optional<std::string> batch_stored;
  };
  // The single form takes the name literally: " @a" fails because it does not begin with "@",
  // while "@a " is stored with its trailing space. The batch form trims first, so both end up as
  // "@a".
  const Case cases[] = {
      {"@a", "@a", "@a"},
      {" @a", std::nullopt, "@a"},
      {"@a ", "@a ", "@a"},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"a@", std::nullopt, std::nullopt},
      {" x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PathHandleTable single;
    register_path_handle(single, c.name, registration_entry(PathHandleKind::upload));
    PathHandleMetadata meta;
    meta.mime_type = "text/plain";
    // Uses the same raw name as the registration, so metadata lands only where the single form
    // stored a handle.
    set_path_handle_metadata(single, c.name, meta);
    PathHandleTable batch;
    register_path_handles(batch, {{c.name, registration_entry(PathHandleKind::upload)}});
    for (const auto& [table, stored] : {std::pair{&single, c.single_stored}, std::pair{&batch, c.batch_stored}}) {
      ASSERT_EQ(table->path_handles.size(), stored ? 1u : 0u) << "'" << c.name << "'";
      if (stored) { EXPECT_TRUE(table->path_handles.contains(*stored)) << "'" << c.name << "'"; }
    }
    if (c.single_stored) {
      EXPECT_EQ(single.path_handle_metadata.at(*c.single_stored).mime_type, "text/plain");
    } else {
      EXPECT_TRUE(single.path_handle_metadata.empty()) << "'" << c.name << "'";
    }
  }
}

TEST(PathHandleRegistration, SixtyFifthUploadEvictsTheOldestNonExempt) {
  ScopedFakeClock clock(from_epoch_ms(10'000));
  PathHandleTable t;
  // Registered at 10,000 ms and in no turn list, yet it must outlive younger uploads.
  register_path_handle(t, "@package", registration_entry(PathHandleKind::upload));  // the oldest
  clock.advance(std::chrono::milliseconds(1));
  register_path_handle(t, "@upload:this_turn", registration_entry(PathHandleKind::upload));
  append_turn_handle(t.turn_upload_handles, "@upload:this_turn");
  // The second append of the same handle adds nothing. Being on this list is what protects the
  // handle from eviction below, although it is older than u0.
  append_turn_handle(t.turn_upload_handles, "@upload:this_turn");
  EXPECT_EQ(t.turn_upload_handles.size(), 1u);
  // Together with the two handles above, 62 more make exactly 64, so nothing is evicted yet. They
  // are stamped from 10,002 ms (u0) to 10,063 ms (u61).
  for (int i = 0; i < 62; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    register_path_handle(t, "@upload:u" + std::to_string(i), registration_entry(PathHandleKind::upload));
  }
  EXPECT_EQ(count_handles_of_kind(t, PathHandleKind::upload), 64u);
  clock.advance(std::chrono::milliseconds(1));
  register_path_handle(t, "@upload:last", registration_entry(PathHandleKind::upload));
  EXPECT_EQ(count_handles_of_kind(t, PathHandleKind::upload), 64u);
  EXPECT_TRUE(t.path_handles.contains("@package"));
  EXPECT_TRUE(t.path_handles.contains("@upload:this_turn"));
  // The two older handles are exempt, which makes u0 the oldest candidate. Its metadata must go
  // with it, or the metadata map would keep entries without a handle.
  EXPECT_FALSE(t.path_handles.contains("@upload:u0"));
  EXPECT_FALSE(t.path_handle_metadata.contains("@upload:u0"));
  EXPECT_TRUE(t.path_handles.contains("@upload:u1"));
  EXPECT_TRUE(t.path_handles.contains("@upload:last"));
}

TEST(PathHandleRegistration, ReRegistrationKeepsMetadataAndAge) {
  ScopedFakeClock clock(from_epoch_ms(5'000));
  PathHandleTable t;
  register_path_handle(t, "@upload:a", registration_entry(PathHandleKind::upload, "/first"));
  PathHandleMetadata meta;
  meta.content_kind = "document";
  set_path_handle_metadata(t, "@upload:a", meta);
  // The metadata passed in had no time, so the stamp is the one made at registration.
  EXPECT_EQ(t.path_handle_metadata.at("@upload:a").registered_at_ms, 5'000u);

  clock.advance(std::chrono::milliseconds(700));
  // Registering a known name swaps the entry but does not make the handle young again, so repeated
  // use cannot move it back in the eviction order.
  register_path_handle(t, "@upload:a", registration_entry(PathHandleKind::upload, "/second"));
  EXPECT_EQ(t.path_handles.at("@upload:a").resolved_path, "/second");
  EXPECT_EQ(t.path_handle_metadata.at("@upload:a").content_kind, "document");
  EXPECT_EQ(t.path_handle_metadata.at("@upload:a").registered_at_ms, 5'000u);

  // Metadata without a time keeps the earlier one; an explicit time replaces it.
  PathHandleMetadata again;
  again.mime_type = "application/pdf";
  set_path_handle_metadata(t, "@upload:a", again);
  EXPECT_EQ(t.path_handle_metadata.at("@upload:a").registered_at_ms, 5'000u);
  EXPECT_FALSE(t.path_handle_metadata.at("@upload:a").content_kind);  // replaced whole
  again.registered_at_ms = 42;
  set_path_handle_metadata(t, "@upload:a", again);
  EXPECT_EQ(capped_handle_registered_at(t, "@upload:a"), 42u);

  // An uncapped handle's metadata without a time gets now.
  register_path_handle(t, "@session", registration_entry(PathHandleKind::session));
  // Registering a session handle creates no metadata, unlike an upload, which is stamped at once.
  EXPECT_FALSE(t.path_handle_metadata.contains("@session"));
  set_path_handle_metadata(t, "@session", PathHandleMetadata{});
  // The clock started at 5,000 and was advanced by 700.
  EXPECT_EQ(t.path_handle_metadata.at("@session").registered_at_ms, 5'700u);

  // Metadata for a name without a handle is dropped at once.
  set_path_handle_metadata(t, "@upload:nobody", meta);
  EXPECT_FALSE(t.path_handle_metadata.contains("@upload:nobody"));
}

TEST(PathHandleRegistration, BatchOfThreeHundredToolOutputsIsKeptWhole) {
  ScopedFakeClock clock(from_epoch_ms(1'000));
  PathHandleTable t;
  // Fills the kind up to its cap of 256 before the batch arrives.
  for (int i = 0; i < 256; ++i) {
    register_path_handle(t, "@tool:old" + std::to_string(i), registration_entry(PathHandleKind::tool_output));
  }
  clock.advance(std::chrono::milliseconds(10));
  std::vector<std::pair<std::string, PathHandleEntry>> batch;
  for (int i = 0; i < 300; ++i) {
    batch.emplace_back("@tool:new" + std::to_string(i), registration_entry(PathHandleKind::tool_output));
  }
  register_path_handles(t, batch);
  // The batch exceeds the cap by 44 and still stays whole; the older 256 are evicted in its
  // favour.
  EXPECT_EQ(count_handles_of_kind(t, PathHandleKind::tool_output), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(t.path_handles.contains("@tool:new" + std::to_string(i))) << i;
  // Equal to the number of new handles, so the metadata of the evicted ones is gone too.
  EXPECT_EQ(t.path_handle_metadata.size(), 300u);

  // The next single registration brings the kind back to its cap, oldest first.
  clock.advance(std::chrono::milliseconds(10));
  register_path_handle(t, "@tool:later", registration_entry(PathHandleKind::tool_output));
  // 301 handles shrink to 256, so 45 of the batch go. They all carry the same stamp, so the test
  // names only the newcomer, which is the youngest.
  EXPECT_EQ(count_handles_of_kind(t, PathHandleKind::tool_output), 256u);
  EXPECT_TRUE(t.path_handles.contains("@tool:later"));
}

TEST(PathHandleRegistration, PurgeEndsThePreviousTurn) {
  PathHandleTable t;
  for (int i = 0; i < 80; ++i) {
    // 80 is above the upload cap of 64, which would evict some of these if expiring handles
    // counted.
    register_path_handle(t, "@upload:tmp" + std::to_string(i), registration_entry(PathHandleKind::upload, "/t", true));
  }
  register_path_handle(t, "@upload:keep", registration_entry(PathHandleKind::upload));
  set_path_handle_metadata(t, "@upload:tmp3", PathHandleMetadata{.mime_type = "x"});
  EXPECT_EQ(t.path_handles.size(), 81u);  // expiring handles are never capped
  append_turn_handle(t.turn_upload_handles, "@upload:keep");
  append_turn_handle(t.read_python_script_refs, "@session/a.py");
  // Drops the expiring handles with their metadata and empties both turn lists. "@upload:keep"
  // stays because it does not expire; having been on a turn list makes no difference.
  purge_path_handles(t);
  EXPECT_EQ(t.path_handles.size(), 1u);
  EXPECT_TRUE(t.path_handles.contains("@upload:keep"));
  EXPECT_FALSE(t.path_handle_metadata.contains("@upload:tmp3"));
  EXPECT_TRUE(t.path_handle_metadata.contains("@upload:keep"));
  EXPECT_TRUE(t.turn_upload_handles.empty());
  EXPECT_TRUE(t.read_python_script_refs.empty());
}

TEST(PathHandleRegistration, ClockBeforeEpochStampsZeroAndEvictsByName) {
  // One day before the epoch. The stamp stops at 0 instead of wrapping round to a huge value that
  // would make the handles look newest.
  ScopedFakeClock clock(from_epoch_ms(-86'400'000));
  PathHandleTable t;
  for (const char* name : {"@persistent:c", "@persistent:a", "@persistent:b"}) {
    register_path_handle(t, name, registration_entry(PathHandleKind::persistent_file));
  }
  EXPECT_EQ(capped_handle_registered_at(t, "@persistent:c"), 0u);
  // Keeps one handle and exempts none. With all stamps at 0 the name breaks the tie, smallest
  // first, so a and b go and c stays, although c was registered first.
  prune_path_handles_of_kind(t, PathHandleKind::persistent_file, 1, {});
  EXPECT_EQ(t.path_handles.size(), 1u);
  EXPECT_TRUE(t.path_handles.contains("@persistent:c"));
}

}  // namespace
}  // namespace halvet
