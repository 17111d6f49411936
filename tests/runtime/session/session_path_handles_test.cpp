/*
 * Checks how a table of named path handles is read, written, stamped, pruned and extended. The
 * table holds two maps keyed by handle name, one of entries and one of metadata, and most tests
 * fill them directly, make one call, then look at both maps. Registration times in the metadata
 * decide which handles leave when a kind is over its cap, so the tests set those times by hand or
 * pin the clock. Registering a batch joins the steps: names are filtered, new entries stamped, and
 * old ones evicted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/time.h"
#include "runtime/session/path_handles.h"
#include "support/test_support.h"

namespace halvet {
namespace {

PathHandleEntry entry(PathHandleKind kind, bool expires = false, std::filesystem::path path = "/tmp") {
  return PathHandleEntry{std::move(path), kind, true, false, expires};
}

// Without a time no metadata row is created at all, which differs from a row whose time is unset.
// The stamping and eviction tests rely on that difference.
void add(PathHandleTable& t, const std::string& name, PathHandleKind kind, std::optional<std::uint64_t> at,
         bool expires = false) {
  t.path_handles[name] = entry(kind, expires);
  if (at) t.path_handle_metadata[name].registered_at_ms = *at;
}

std::string name(const char* prefix, int i) { return std::string(prefix) + std::to_string(i); }

TEST(PathHandleJson, KindsAndForms) {
  Result<PathHandleEntry> e = parse_json_as<PathHandleEntry>(
      R"({"resolved_path":"/a","kind":"mounted_folder","readable":true,"writable":true,"expires_with_turn":false})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind, PathHandleKind::mounted_folder);
  EXPECT_EQ(e->to_json().dump(),
            R"({"resolved_path":"/a","kind":"mounted_folder","readable":true,"writable":true,"expires_with_turn":false})");
  // Three fields are absent here, and the error names the first of them in field order.
  Result<PathHandleEntry> missing = parse_json_as<PathHandleEntry>(R"({"resolved_path":"/a","kind":"upload"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `readable`");

  // The writer gives unset fields as null instead of leaving them out, and the reader accepts an
  // object with none of them, so every metadata field is optional on input.
  PathHandleMetadata m;
  m.mime_type = "text/plain";
  EXPECT_EQ(m.to_json().dump(),
            R"({"mime_type":"text/plain","content_kind":null,"original_type":null,"normalized_read_target":null,"registered_at_ms":null})");
  Result<PathHandleMetadata> empty = parse_json_as<PathHandleMetadata>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A record without a metadata key reads as having none, yet writing it back yields an explicit
  // null, so this form does not round-trip byte for byte.
  Result<PersistedPathHandleRecord> no_meta = parse_json_as<PersistedPathHandleRecord>(
      R"({"handle":"@a","entry":{"resolved_path":"/a","kind":"upload","readable":true,"writable":false,"expires_with_turn":false}})");
  ASSERT_TRUE(no_meta) << no_meta.error();
  EXPECT_FALSE(no_meta->metadata);
  EXPECT_TRUE(no_meta->to_json()["metadata"].is_null());
}

// Five handles go in and two come out. @exp is left out because it expires with the turn, @session
// because of its kind, and @gone because its path does not exist on disk. The rest are returned by
// name, so @a precedes @z although it was added later.
TEST(PathHandleTableOps, PersistableHandles) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "f.txt";
  // The temporary stream closes at the end of this statement, so the file exists before the
  // handles are checked.
  std::ofstream(file) << "x";
  PathHandleTable t;
  t.path_handles["@z"] = entry(PathHandleKind::tool_output, false, file);
  t.path_handles["@a"] = entry(PathHandleKind::upload, false, file);
  t.path_handles["@exp"] = entry(PathHandleKind::upload, true, file);
  t.path_handles["@session"] = entry(PathHandleKind::session, false, dir.path());
  t.path_handles["@gone"] = entry(PathHandleKind::persistent_file, false, dir.path() / "missing");
  t.path_handle_metadata["@z"].registered_at_ms = 5;
  t.path_handle_metadata["@a"] = PathHandleMetadata{};  // empty: written as no metadata
  std::vector<PersistedPathHandleRecord> out = persistable_path_handles(t);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].handle, "@a");
  EXPECT_FALSE(out[0].metadata);
  EXPECT_EQ(out[1].handle, "@z");
  ASSERT_TRUE(out[1].metadata);
  EXPECT_EQ(out[1].metadata->registered_at_ms, 5u);
}

TEST(PathHandleTableOps, StampKeepsExistingTimes) {
  ScopedFakeClock clock(from_epoch_ms(1000));
  PathHandleTable t;
  add(t, "@old", PathHandleKind::upload, 5);
  add(t, "@new", PathHandleKind::tool_output, std::nullopt);
  add(t, "@sess", PathHandleKind::session, std::nullopt);
  stamp_path_handles_registered_at(t);
  EXPECT_EQ(t.path_handle_metadata["@old"].registered_at_ms, 5u);
  EXPECT_EQ(t.path_handle_metadata["@new"].registered_at_ms, 1000u);
  // This uses contains because operator[] would insert the very row whose absence is being tested.
  EXPECT_FALSE(t.path_handle_metadata.contains("@sess"));

  // The clock now reads 1050, so a second stamp that overwrote the first would show up as 1050
  // instead of 1000.
  clock.advance(std::chrono::milliseconds(50));
  stamp_path_handle_registered_at(t, "@new");
  EXPECT_EQ(t.path_handle_metadata["@new"].registered_at_ms, 1000u);
  // Stamping an unknown name must not leave a metadata row without an entry.
  stamp_path_handle_registered_at(t, "@absent");
  EXPECT_FALSE(t.path_handle_metadata.contains("@absent"));

  EXPECT_EQ(capped_handle_registered_at(t, "@new"), 1000u);
  EXPECT_FALSE(capped_handle_registered_at(t, "@sess"));
  remove_path_handle(t, "@new");
  EXPECT_FALSE(t.path_handles.contains("@new"));
  EXPECT_FALSE(t.path_handle_metadata.contains("@new"));
  EXPECT_FALSE(capped_handle_registered_at(t, "@new"));

  // A clock before the epoch gives a negative count, which is stored as 0. A plain conversion to
  // the unsigned field would wrap to a huge value and make the handle look like the newest.
  ScopedFakeClock before_epoch(from_epoch_ms(-5000));
  add(t, "@early", PathHandleKind::persistent_file, std::nullopt);
  stamp_path_handle_registered_at(t, "@early");
  EXPECT_EQ(t.path_handle_metadata["@early"].registered_at_ms, 0u);
}

// Uploads carry times 100 to 164 and only @u0 has to go, which puts their cap at 64. The ten
// expiring uploads have the older time 1, yet they stay and take up no room under the cap; if they
// counted, @u1 would go too. Of 300 tool outputs 256 remain, so the 44 oldest, @t0 to @t43, are
// removed.
TEST(PathHandleTableOps, PruneDropsOldestPerKind) {
  PathHandleTable t;
  for (int i = 0; i < 65; ++i) add(t, name("@u", i), PathHandleKind::upload, 100 + i);
  for (int i = 0; i < 10; ++i) add(t, name("@e", i), PathHandleKind::upload, 1, /*expires=*/true);
  for (int i = 0; i < 300; ++i) add(t, name("@t", i), PathHandleKind::tool_output, 1000 + i);
  for (int i = 0; i < 300; ++i) add(t, name("@s", i), PathHandleKind::skill, std::nullopt);
  t.path_handle_metadata["@orphan"].mime_type = "x";
  prune_path_handles(t);

  EXPECT_FALSE(t.path_handles.contains("@u0"));  // the oldest upload
  EXPECT_TRUE(t.path_handles.contains("@u1"));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.path_handles.contains(name("@e", i)));
  for (int i = 0; i < 44; ++i) EXPECT_FALSE(t.path_handles.contains(name("@t", i))) << i;
  EXPECT_TRUE(t.path_handles.contains("@t44"));
  std::size_t tool_outputs = 0;
  for (const auto& [n, e] : t.path_handles) tool_outputs += e.kind == PathHandleKind::tool_output;
  EXPECT_EQ(tool_outputs, 256u);
  EXPECT_TRUE(t.path_handles.contains("@s299"));  // uncapped kind
  EXPECT_FALSE(t.path_handle_metadata.contains("@orphan"));
  EXPECT_FALSE(t.path_handle_metadata.contains("@u0"));
}

// Each case has four uploads and a cap of 3, so one must go. Exempt handles still count towards
// the cap: if they did not, three or fewer would be left to count and nothing would be evicted.
// The victim is the oldest handle that is not exempt.
TEST(PathHandleTableOps, PruneExemptionsAndTies) {
  const struct {
    const char* name;
    std::vector<std::string> turn_uploads;
    std::set<std::string> protected_names;
    std::string evicted;
  } cases[] = {
      {"package exempt", {}, {}, "@a"},
      {"this turn's upload exempt", {"@a"}, {}, "@b"},
      {"protected name exempt", {}, {"@a", "@b"}, "@c"},
  };
  for (const auto& c : cases) {
    PathHandleTable t;
    add(t, "@package", PathHandleKind::upload, std::nullopt);  // age 0, yet never evicted
    add(t, "@a", PathHandleKind::upload, 1);
    add(t, "@b", PathHandleKind::upload, 2);
    add(t, "@c", PathHandleKind::upload, 3);
    t.turn_upload_handles = c.turn_uploads;
    prune_path_handles_of_kind(t, PathHandleKind::upload, 3, c.protected_names);
    EXPECT_EQ(t.path_handles.size(), 3u) << c.name;
    EXPECT_FALSE(t.path_handles.contains(c.evicted)) << c.name;
    EXPECT_TRUE(t.path_handles.contains("@package")) << c.name;
  }

  // Four handles with a cap of 2 lose two. After @none, three share time 7 and the name decides in
  // byte order: @a sorts before @ab and @b, so it goes.
  PathHandleTable ties;
  add(ties, "@b", PathHandleKind::persistent_file, 7);
  add(ties, "@a", PathHandleKind::persistent_file, 7);
  add(ties, "@ab", PathHandleKind::persistent_file, 7);
  add(ties, "@none", PathHandleKind::persistent_file, std::nullopt);  // no time: age 0, first out
  prune_path_handles_of_kind(ties, PathHandleKind::persistent_file, 2, {});
  EXPECT_FALSE(ties.path_handles.contains("@none"));
  EXPECT_FALSE(ties.path_handles.contains("@a"));
  EXPECT_TRUE(ties.path_handles.contains("@ab"));
  EXPECT_TRUE(ties.path_handles.contains("@b"));

  // When every candidate is protected the cap gives way, and both handles stay although the limit
  // is 1.
  PathHandleTable all_protected;
  add(all_protected, "@x", PathHandleKind::tool_output, 1);
  add(all_protected, "@y", PathHandleKind::tool_output, 2);
  prune_path_handles_of_kind(all_protected, PathHandleKind::tool_output, 1, {"@x", "@y"});
  EXPECT_EQ(all_protected.path_handles.size(), 2u);
}

TEST(PathHandleTableOps, RegisterBatchTrimsStampsAndProtectsItsNames) {
  PathHandleTable t;
  // 256 older tool outputs fill the cap.
  for (int i = 0; i < 256; ++i) {
    const std::string handle = "@tool:old" + std::to_string(i);
    t.path_handles[handle] = PathHandleEntry{"/x", PathHandleKind::tool_output, true, false, false};
    t.path_handle_metadata[handle].registered_at_ms = 1000 + i;
  }
  t.path_handle_metadata["@orphan"].registered_at_ms = 1;
  const PathHandleEntry out{"/o", PathHandleKind::tool_output, true, false, false};
  // Names are trimmed, and those that are blank or lack the leading @ are skipped, so two of the
  // five are stored. That makes 258 tool outputs against a cap of 256, and two old ones leave. Had
  // a third been stored, @tool:old2 would have gone as well.
  register_path_handles(t, {{" @tool:new1 ", out}, {"", out}, {"tool:x", out}, {"  ", out}, {"@tool:new2", out}});
  EXPECT_TRUE(t.path_handles.contains("@tool:new1"));
  EXPECT_TRUE(t.path_handles.contains("@tool:new2"));
  EXPECT_FALSE(t.path_handles.contains("tool:x"));
  EXPECT_EQ(t.path_handles.size(), 256u);
  // The two oldest went; the new ones are stamped; orphaned metadata is gone.
  EXPECT_FALSE(t.path_handles.contains("@tool:old0"));
  EXPECT_FALSE(t.path_handles.contains("@tool:old1"));
  EXPECT_TRUE(t.path_handles.contains("@tool:old2"));
  // No fake clock is set in this test, so it asks only that a time exists, not which one.
  EXPECT_TRUE(capped_handle_registered_at(t, "@tool:new1").has_value());
  EXPECT_FALSE(t.path_handle_metadata.contains("@orphan"));
}

}  // namespace
}  // namespace halvet
