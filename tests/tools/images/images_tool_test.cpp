// The images tool end to end inside the process: inspect against a real session folder,
// analyze against the fake model server and an HTTPS loopback image host, continuation
// scopes over a document-fetch manifest, the single-flight permit and what is saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/session_runtime_state.h"
#include "support/fake_model_server.h"
#include "support/https_peer.h"
#include "support/isolated_home.h"
#include "support/side_call_waits.h"
#include "tools/images/images_tool.h"
#include "tools/images/session_images.h"
#include "tools/images/image_names.h"
#include "tools/images/image_transport.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ModelReply;
using testing::ModelRequest;
using testing::StreamScript;

constexpr std::string_view kImagesSession = "s-images";
// The PNG signature followed by plain text: enough to act as an image file, but nothing in these
// tests may rely on decoding it.
const std::string kImagesPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "fake image body";

// The image URLs of one multimodal request, in order ("data:..." for inline images).
std::vector<std::string> sent_image_urls(const ModelRequest& request) {
  std::vector<std::string> urls;
  const json body = request.json();
  for (const json& message : body.at("messages")) {
    // A message with plain text content has no parts and so no images.
    if (!message.at("content").is_array()) continue;
    for (const json& part : message.at("content")) {
      if (part.value("type", "") == "image_url") urls.push_back(part.at("image_url").at("url").get<std::string>());
    }
  }
  return urls;
}

bool all_inline(const std::vector<std::string>& urls) {
  // An empty list is ruled out first, since all_of is true for it and a request without images
  // would otherwise pass as inline.
  return !urls.empty() && std::all_of(urls.begin(), urls.end(), [](const std::string& u) { return u.starts_with("data:"); });
}

StreamScript analysis_reply(std::string text) {
  return testing::json_script(200, testing::openai_completion(ModelReply().text(std::move(text))));
}

// This status and wording are what the classifier takes as a refused image URL, so the reply sets
// off the inline retry when remote images were sent.
StreamScript bad_image_url_reply() { return testing::whole_reply(400, "invalid image url", {{"Content-Type", "text/plain"}}); }

// Each test has its own home, session table and session folder. Calls within a test share the
// table and the runtime, so what one call registers is there for the next.
class ImagesToolTest : public testing::IsolatedHomeTest {
 protected:
  ImagesToolTest() { runtime_ = ensure_session_folder(table_, std::string(kImagesSession)); }
  // The CA file is set outside the fixture and would outlive it, so it is cleared for the tests
  // that follow.
  ~ImagesToolTest() override { set_image_download_ca_file(""); }

  Result<Json> call(const json& args, std::stop_token stop = {}) {
    return run_images_tool(args, table_, std::string(kImagesSession), runtime_, stop);
  }

  fs::path write_session_file(const std::string& relative, const std::string& bytes) {
    const fs::path path = runtime_.folder / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The preferences are what lead the tool to the fake server, so this has to run before the call
  // that needs a model. A test with several servers calls it again for each one. A failed save
  // ends this helper, not the test.
  void use_model(const FakeModelServer& server) {
    UserPreferences prefs;
    prefs.custom_llm_endpoint = CustomLlmEndpoint{server.url("/v1"), "fake-model", "fake-vision", "fake-embed"};
    prefs.custom_llm_apikey = "sk-fake";
    ASSERT_TRUE(save_user_preferences(prefs));
  }

  // Trusting the peer's certificate is not enough to reach it: downloads from loopback are refused
  // unless the host is listed in this variable. Passing false removes the variable and brings that
  // refusal back.
  void serve_images(testing::HttpsPeer& peer, bool allow_loopback = true) {
    set_image_download_ca_file(peer.ca_file());
    home_.env("HALVET_WEB_FETCH_ALLOW_HOSTS", allow_loopback ? std::optional<std::string>("127.0.0.1") : std::nullopt);
  }

  void write_manifest(const json& items) {
    write_session_file("downloads/document-fetch/index.json", json{{"items", items}}.dump());
  }

  // A fetched document of `count` figures; refs "@image:doc_<n>" unless left out.
  static json figure_item(std::size_t count, std::string_view query = "", bool with_refs = true) {
    json urls = json::array(), refs = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      urls.push_back("https://figures.test/doc/f" + std::to_string(i) + ".png" + std::string(query));
      refs.push_back("@image:doc_" + std::to_string(i + 1));
    }
    json item = {{"id", "doc"}, {"image_urls", urls}, {"source_identity", "US-1"}};
    if (with_refs) item["image_refs"] = refs;
    return item;
  }

  std::optional<SessionRuntimeState> saved_state() const { return read_session_runtime(runtime_.folder); }

  std::size_t staged_count() const {
    std::error_code ec;
    // No folder yet means nothing was staged; iterating a missing folder would throw.
    if (!fs::is_directory(runtime_.folder / "images", ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(runtime_.folder / "images"), {}));
  }

  SessionTable table_;
  LiveSessionRuntime runtime_;
};

// A local image that cannot be opened, read or staged is refused with the step's text, and
// the session's image table and images folder stay as they were.
TEST_F(ImagesToolTest, ALocalImageThatFailsToRegisterLeavesTheTableAsItWas) {
  const fs::path png = write_session_file("shots/chart.png", kImagesPngBytes);
  auto first = register_local_image(runtime_, path_to_string_lossy(png), std::string("image/png"));
  ASSERT_TRUE(first.has_value()) << first.error();
  // A copy of the table, taken after one good registration, so the checks would notice an entry
  // that was changed as well as one that was added.
  const auto before = runtime_.image_assets;
  const std::size_t staged = staged_count();

  const std::string missing = path_to_string_lossy(runtime_.folder / "shots" / "gone.png");
  const fs::path folder = runtime_.folder / "shots";
  const std::string folder_text = path_to_string_lossy(folder);
  const struct Row {
    std::string path;
    std::string prefix;
  } rows[] = {
      {missing, "Failed to open image '" + missing + "' for fingerprinting: No such file or directory"},
      // A folder opens but cannot be read for its fingerprint.
      {folder_text, "Failed to fingerprint image '" + folder_text + "': "},
  };
  // The messages are compared by prefix, because the reason for the unreadable folder comes from
  // the system and is not pinned.
  for (const Row& row : rows) {
    auto refused = register_local_image(runtime_, row.path, std::string("image/png"));
    ASSERT_FALSE(refused.has_value()) << row.path;
    EXPECT_TRUE(refused.error().starts_with(row.prefix)) << refused.error();
    EXPECT_EQ(runtime_.image_assets, before) << row.path;
    EXPECT_EQ(staged_count(), staged) << row.path;
  }

  // The images folder cannot be made (a file holds its name): nothing is registered.
  LiveSessionRuntime blocked = runtime_;
  // The copied runtime keeps the same image table and moves to a folder of its own, so the picture
  // is still readable and staging is the step that fails.
  blocked.folder = runtime_.folder / "blocked";
  fs::create_directories(blocked.folder);
  std::ofstream(blocked.folder / "images") << "x";
  auto refused = register_local_image(blocked, path_to_string_lossy(png), std::string("image/png"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(blocked.image_assets, before);
}

// The images folder links to /proc, where nobody, root included, can make a file: the
// copy fails, and its text is what the caller and the tool's result say; nothing is kept.
TEST_F(ImagesToolTest, AnImageTheSessionCannotCopyFailsWithTheStagingText) {
  const fs::path png = write_session_file("shots/chart.png", kImagesPngBytes);
  fs::create_directory_symlink("/proc", runtime_.folder / "images");
  // The error shows the resolved path, so the expected text is built from the canonical form,
  // which may differ when the home lies behind a link.
  const std::string path = path_to_string_lossy(fs::canonical(png));
  const std::string expected = "Failed to stage image '" + path + "' into session folder: No such file or directory";

  auto refused = register_local_image(runtime_, path, std::string("image/png"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), expected);
  EXPECT_TRUE(runtime_.image_assets.empty());

  // The same failure through the tool must return the staging text unaltered, without a wrapper,
  // and the runtime must stay empty.
  auto inspected = call({{"action", "inspect"}, {"images", {"@session/shots/chart.png"}}});
  ASSERT_FALSE(inspected.has_value()) << inspected->dump();
  EXPECT_EQ(inspected.error(), expected);
  EXPECT_TRUE(runtime_.image_assets.empty());
}

// A picture whose name is near the longest a folder entry may have is staged under a cut
// name: the copy's temporary name would not fit otherwise.
TEST_F(ImagesToolTest, APictureWithALongNameIsStagedUnderACutName) {
  // With its extension the name has 244 characters, which fits the usual limit of 255, but a
  // staged name adds more to it.
  const std::string stem(240, 'x');
  const fs::path png = write_session_file("shots/" + stem + ".png", kImagesPngBytes);
  auto registered = register_local_image(runtime_, path_to_string_lossy(png), std::string("image/png"));
  ASSERT_TRUE(registered.has_value()) << registered.error();
  const fs::path staged = registered->preview_source.path_or_url;
  EXPECT_EQ(staged.parent_path(), runtime_.folder / "images");
  // The stem is cut to 180 characters and a dash follows. The content must still be complete,
  // because shortening concerns the name alone.
  EXPECT_EQ(staged.filename().string().substr(0, 181), std::string(180, 'x') + "-");
  EXPECT_EQ(read_file_bytes(staged).value_or(""), kImagesPngBytes);
}

// An image's identity is made of its path and its content. Inspecting an unchanged file again must
// reuse the staged copy, while new content at the same path is a new image beside the old one.
TEST_F(ImagesToolTest, InspectStagesALocalImageOnceAndNamesItByPathAndContent) {
  const fs::path png = write_session_file("shots/chart.png", kImagesPngBytes);
  const std::string path_text = path_to_string_lossy(png);
  // The reference joins the file stem, the path hash and the first 16 hex digits of the content's
  // SHA-256, so a changed path or changed bytes gives another name.
  const std::string expected_ref = "@image:chart_1_" + source_path_hash(path_text) + "_" + sha256_hex(kImagesPngBytes).substr(0, 16);

  auto first = call({{"action", "inspect"}, {"images", {"@session/shots/chart.png"}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["action"], "inspect");
  EXPECT_EQ((*first)["total"], 1);
  EXPECT_EQ((*first)["previewable_count"], 1);
  const Json& item = (*first)["items"][0];
  EXPECT_EQ(item["image_ref"], expected_ref);
  EXPECT_EQ(item["path_or_url"], path_text);
  EXPECT_EQ(item["mime"], "image/png");
  const std::string staged = item["preview_source"]["path_or_url"];
  EXPECT_EQ(fs::path(staged).parent_path(), runtime_.folder / "images");
  EXPECT_EQ(read_file_bytes(staged).value_or(""), kImagesPngBytes);
  EXPECT_EQ(staged_count(), 1u);
  // Kept to show later that the second inspect did not write the staged copy again; the file count
  // alone would not reveal a rewrite.
  const auto staged_time = fs::last_write_time(staged);

  // A plain local path of the same file is the same image.
  auto again = call({{"action", "INSPECT"}, {"images", {path_text}}, {"mode", "local"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["items"][0]["image_ref"], expected_ref);
  EXPECT_EQ(staged_count(), 1u);
  EXPECT_EQ(fs::last_write_time(staged), staged_time);

  // The source is overwritten in place. The earlier staged copy and its record must remain, since
  // references already handed out point to them.
  write_session_file("shots/chart.png", kImagesPngBytes + "changed");
  auto changed = call({{"action", "inspect"}, {"images", {"@session/shots/chart.png"}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE((*changed)["items"][0]["image_ref"], expected_ref);
  EXPECT_EQ(staged_count(), 2u);
  EXPECT_EQ(read_file_bytes(staged).value_or(""), kImagesPngBytes);
  EXPECT_TRUE(runtime_.image_assets.contains(expected_ref));

  // The session table and the runtime file hold what the call registered.
  const auto saved = saved_state();
  // The call's effects have to reach three places: the caller's runtime, the session table and the
  // runtime file. A later call may start from the table.
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->image_assets.size(), 2u);
  EXPECT_TRUE(table_.sessions.at(std::string(kImagesSession)).image_assets.contains(expected_ref));
}

// A plain path from the model's text is taken only inside the session or a folder mounted
// into it; relative paths start at the session folder.
TEST_F(ImagesToolTest, PlainPathsStayInsideTheSessionAndItsMounts) {
  write_session_file("shots/in.png", kImagesPngBytes);
  const fs::path outside = fs::path(home_.path()) / "outside";
  const fs::path mounted = fs::path(home_.path()) / "mounted";
  fs::create_directories(outside);
  fs::create_directories(mounted);
  std::ofstream(outside / "secret.png", std::ios::binary) << kImagesPngBytes;
  std::ofstream(mounted / "shared.png", std::ios::binary) << kImagesPngBytes;
  // The link itself lies in the session folder, so a check of the written path would accept it.
  // The target has to be resolved first.
  fs::create_symlink(outside / "secret.png", runtime_.folder / "link.png");
  runtime_.folder_mounts.push_back(SessionFolderMount{"shared", "shared", mounted.string(), true, 0});

  // Both modes must apply the same limits; otherwise leaving the choice to auto would widen what a
  // path can reach.
  for (const char* mode : {"local", "auto"}) {
    SCOPED_TRACE(mode);
    auto inside = call({{"action", "inspect"}, {"images", {"shots/in.png"}}, {"mode", mode}});
    ASSERT_TRUE(inside) << inside.error();
    auto shared = call({{"action", "inspect"}, {"images", {(mounted / "shared.png").string()}}, {"mode", mode}});
    ASSERT_TRUE(shared) << shared.error();
    // Three ways to name the same outside file: its absolute path, a link within the session, and
    // a relative path that climbs out.
    for (const std::string& refused : {(outside / "secret.png").string(), std::string("link.png"),
                                      fs::relative(outside / "secret.png", runtime_.folder).string()}) {
      SCOPED_TRACE(refused);
      auto r = call({{"action", "inspect"}, {"images", {refused}}, {"mode", mode}});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("IMAGE_PATH_OUTSIDE_SESSION: ")) << r.error();
      EXPECT_NE(r.error().find("@session/"), std::string::npos) << "the error names the handles";
    }
  }
}

// Links are judged by what they resolve to, in both place and type. A link within the session to a
// real image works, and one to a text file is refused although its own name ends in .png.
TEST_F(ImagesToolTest, LinksLeavingTheirFolderAndHugeImagesAreRefused) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "aws_secret_access_key = planted";
  std::ofstream(outside / "x.png", std::ios::binary) << kImagesPngBytes;
  write_session_file("real.png", kImagesPngBytes);
  write_session_file("notes.txt", "planted too");
  fs::create_symlink(outside / "secret.txt", runtime_.folder / "notes.png");
  fs::create_symlink(outside, runtime_.folder / "pics");
  fs::create_symlink(runtime_.folder / "real.png", runtime_.folder / "alias.png");
  fs::create_symlink(runtime_.folder / "notes.txt", runtime_.folder / "inner.png");
  fs::create_symlink(runtime_.folder / "gone.png.real", runtime_.folder / "gone.png");
  // 21 MiB of filler plus the header, which is over the 20 MiB limit.
  write_session_file("big.png", kImagesPngBytes + std::string(21u << 20, 'x'));
  const struct {
    const char* name;
    std::string relative;
    std::string error;  // a prefix; empty: staged
  } cases[] = {
      // A plain path is held to the session first: a link out of it is outside the session.
      {"file outside", "notes.png", "IMAGE_PATH_OUTSIDE_SESSION: "},
      {"folder outside", "pics/x.png", "IMAGE_PATH_OUTSIDE_SESSION: "},
      {"link inside", "alias.png", ""},
      {"link inside to text", "inner.png", "Unsupported image type: "},
      {"dangling", "gone.png", "File not found: "},
      {"21 MiB", "big.png", "Image too large: "},
  };
  for (const auto& c : cases) {
    // Each case is tried as an absolute path and as a session handle, so neither route can let
    // through what the other refuses. The exact error is checked for the plain path.
    SCOPED_TRACE(c.name);
    const std::string absolute = path_to_string_lossy(runtime_.folder / c.relative);
    auto local = call({{"action", "inspect"}, {"images", {absolute}}, {"mode", "local"}});
    auto handle = call({{"action", "inspect"}, {"images", {"@session/" + c.relative}}});
    if (c.error.empty()) {
      ASSERT_TRUE(local) << local.error();
      ASSERT_TRUE(handle) << handle.error();
      const std::string staged = (*local)["items"][0]["preview_source"]["path_or_url"];
      EXPECT_EQ(read_file_bytes(staged).value_or(""), kImagesPngBytes);
      continue;
    }
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().starts_with(c.error)) << local.error();
    ASSERT_FALSE(handle);  // the handle resolver's own refusal, or the same one
  }
  // Last, the staged folder is searched as a whole: a refused file must not have left a copy, and
  // the text files or the big one would differ from these bytes.
  for (const auto& entry : fs::directory_iterator(runtime_.folder / "images")) {
    EXPECT_EQ(read_file_bytes(entry.path()).value_or(""), kImagesPngBytes) << entry.path();
  }
}

TEST_F(ImagesToolTest, InspectStopsAtTheFirstFailingSourceAndSavesNothing) {
  write_session_file("a.png", kImagesPngBytes);
  write_session_file("c.png", kImagesPngBytes + "c");
  // The session may or may not have a runtime file at this point, so the test compares with the
  // state before the call instead of assuming one.
  const bool had_file = fs::exists(runtime_.folder / kSessionRuntimeFileName);
  auto result = call({{"action", "inspect"}, {"images", {"@session/a.png", "@session/missing.png", "@session/c.png"}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File not found: " + path_to_string_lossy(runtime_.folder / "missing.png"));
  // Images are handled in the order given, and a failure does not undo the earlier ones in the
  // caller's runtime. What it prevents is saving, so the file shows none of them.
  EXPECT_EQ(runtime_.image_assets.size(), 1u);  // the first only; the third never looked at
  EXPECT_EQ(staged_count(), 1u);
  EXPECT_EQ(fs::exists(runtime_.folder / kSessionRuntimeFileName), had_file);
  if (had_file) {
    EXPECT_TRUE(saved_state()->image_assets.empty());
  }
}

TEST_F(ImagesToolTest, AFailedSaveTurnsASuccessfulInspectIntoTheWritersError) {
  write_session_file("a.png", kImagesPngBytes);
  // A folder where the runtime file belongs: the write cannot replace it.
  write_session_file(std::string(kSessionRuntimeFileName) + "/keep", "x");
  auto result = call({{"action", "inspect"}, {"images", {"@session/a.png"}}});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // The error must not carry the result that could not be saved, or the model would take up a
  // reference the session file does not know.
  EXPECT_EQ(result.error().find("image_ref"), std::string::npos) << result.error();
}

// No model is configured here, so each row has to fail on its arguments or sources. The rows also
// show which check comes first.
TEST_F(ImagesToolTest, ArgumentAndSourceErrorsComeBeforeAnyModelCall) {
  write_session_file("a.png", kImagesPngBytes);
  struct Row {
    json args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{{"images", {"x"}}}, "missing field `action`"},
      {{{"action", " inspect now"}, {"images", {"x"}}}, "Invalid images action:  inspect now. Supported actions: inspect, analyze"},
      {{{"action", "İnspect"}}, "Invalid images action: İnspect. Supported actions: inspect, analyze"},
      {{{"action", "inspect"}, {"images", nullptr}, {"mode", nullptr}}, "At least one image is required"},
      {{{"action", "inspect"}, {"images", {"http://h/a.png"}}}, "URL must be HTTPS: http://h/a.png"},
      {{{"action", "inspect"}, {"images", {"x.png"}}, {"mode", "fast"}}, "Invalid mode: fast"},
      {{{"action", "inspect"}, {"images", {"@image:nope"}}}, "IMAGE_REF_NOT_FOUND: @image:nope"},
      {{{"action", "analyze"}, {"images", {"@session/a.png"}}}, "images.analyze requires a non-empty instruction"},
      {{{"action", " Analyze "}, {"instruction", "x"}, {"images", {"a", "b", "c", "d"}}},
       "images.analyze supports at most 3 images per call. Split into sequential batches and retry."},
      {{{"action", "analyze"}, {"instruction", "x"}, {"images", {"@session/a.png", " @session/a.png"}}},
       "images.analyze does not allow duplicate image sources in the same batch. Remove repeated refs/URLs and retry."},
      {{{"action", "analyze"}, {"instruction", "x"}, {"images", {"https://h/a...png"}}},
       "Image URL appears truncated (contains '...'). Use the full signed URL or returned @image ref from the fetch "
       "result and retry."},
      {{{"action", "analyze"}, {"instruction", "x"}, {"images", {"@upload:a.png"}}},
       "images.analyze does not accept @upload: refs. Use images.inspect first to obtain an @image:* ref, then pass "
       "that to analyze."},
      {{{"action", "analyze"}, {"instruction", "x"}, {"images", {"/tmp/a.png"}}},
       "images.analyze only accepts @image:* refs or HTTPS URLs."},
      {{{"action", "analyze"}, {"instruction", "x"}, {"images", {"@session/a.png"}}, {"scope_kind", " FULLS "}},
       "Invalid scope_kind: fulls. Supported values: recommended, full_sweep, custom."},
      {{{"action", "analyze"}, {"continuation_state_id", " nope "}},
       "Unknown continuation_state_id: nope. Start a fresh image analysis batch first."},
  };
  for (const Row& row : rows) {
    auto result = call(row.args);
    ASSERT_FALSE(result) << row.args.dump();
    // The rows hold the telling part of the message, so the comparison searches for it instead of
    // asking for equality.
    EXPECT_NE(result.error().find(row.error), std::string::npos) << row.args.dump() << "\n" << result.error();
  }
  // A single string is not taken as a list of one image.
  auto not_list = call({{"action", "inspect"}, {"images", "a.png"}});
  EXPECT_FALSE(not_list);
  // The call that refused an argument must not have saved an image; having no runtime file at all
  // is fine too.
  const auto saved = saved_state();
  EXPECT_FALSE(saved && !saved->image_assets.empty());
}

// The first request sends the URL. When the provider refuses it, the tool downloads the image
// itself and repeats the request with the bytes inline; the result then describes the second
// attempt, and retry_trace keeps both.
TEST_F(ImagesToolTest, ARemoteImageRefusedByUrlIsSentAgainInline) {
  testing::HttpsPeer images;
  const std::string body = kImagesPngBytes + std::string(5000, 'x');
  images.get("/fig/a.png", testing::HttpPeer::text(200, body, "image/png; q=1"));
  serve_images(images);
  // The model answers by what a request contains and not by its position, so a retry that sent the
  // URL again would fail again.
  FakeModelServer model([](const ModelRequest& r) -> std::optional<StreamScript> {
    return all_inline(sent_image_urls(r)) ? analysis_reply("A red square.") : bad_image_url_reply();
  });
  use_model(model);

  auto result = call({{"action", "analyze"}, {"images", {images.url("/fig/a.png")}}, {"instruction", "Describe it"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["action"], "analyze");
  EXPECT_EQ((*result)["analysis"], "A red square.");
  EXPECT_EQ((*result)["transport_strategy"], "inline");
  EXPECT_EQ((*result)["scope_kind"], "custom");
  // The inline attempt has no hosts, since nothing is left for the provider to fetch.
  const Json& trace = (*result)["retry_trace"];
  ASSERT_EQ(trace.size(), 2u) << trace.dump();
  EXPECT_EQ(trace[0]["status"], "error");
  EXPECT_EQ(trace[0]["input_kind"], "url");
  EXPECT_EQ(trace[0]["input_hosts"], json::array({"127.0.0.1"}));
  EXPECT_EQ(trace[0]["provider_status"], "400 Bad Request");
  EXPECT_EQ(trace[0]["provider_message"], "invalid image url");
  EXPECT_EQ(trace[1]["status"], "success");
  EXPECT_EQ(trace[1]["input_kind"], "inline");
  EXPECT_EQ(trace[1]["input_hosts"], json::array());

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sent_image_urls(requests[0]), std::vector<std::string>{images.url("/fig/a.png")});
  // The served content type has a parameter, and the data URL must carry the bare media type. The
  // encoded body has to match to the last byte, so a shortened download would show.
  EXPECT_EQ(sent_image_urls(requests[1]),
            std::vector<std::string>{"data:image/png;base64," + base64_encode(body)});
  for (const ModelRequest& r : requests) EXPECT_EQ(r.header("x-result-id"), std::string(kImagesSession));
  // One download in all: the first attempt passes the URL on without fetching the image.
  ASSERT_EQ(images.requests().size(), 1u);
  EXPECT_EQ(images.requests()[0].header("User-Agent"), "HalvetDesktop/1.0");
}

// Parameters, padding and letter case are removed before the type is looked up. A type that is no
// supported image gives nothing, so a page served in place of a picture has no image type.
TEST(ImageTransport, TheMimeOfAContentTypeIsItsMediaTypeAlone) {
  const struct {
    std::string header;
    std::optional<std::string> mime;
  } cases[] = {
      {"image/png; q=1", "image/png"},
      {"IMAGE/JPEG;charset=binary", "image/jpeg"},
      {"image/webp", "image/webp"},
      {"  image/gif ; x=y", "image/gif"},
      {"text/html; charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_mime_from_content_type(c.header), c.mime) << c.header;
}

// Four failures in which a second, inline attempt is useless, wrong or impossible. The image host
// is shared by the blocks, so its request count carries over from one to the next.
TEST_F(ImagesToolTest, FailuresThatAreNotRetriedInline) {
  write_session_file("local.png", kImagesPngBytes);
  testing::HttpsPeer images;
  images.get("/gone.png", testing::HttpPeer::text(404, "no"));
  images.get("/ok.png", testing::HttpPeer::text(200, kImagesPngBytes, "image/png"));
  serve_images(images);

  {  // Local images only: nothing to inline again.
    FakeModelServer model({bad_image_url_reply()});
    use_model(model);
    auto result = call({{"action", "analyze"}, {"images", {"@session/local.png"}}, {"instruction", "Describe"}});
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().starts_with("IMAGE_ANALYSIS_PROVIDER_ERROR: ")) << result.error();
    // The JSON details start after the 31 characters of the code, the colon and the space. A local
    // image is inline from the start, so the trace has a single attempt.
    const json details = json::parse(result.error().substr(31));
    EXPECT_EQ(details["retry_trace"].size(), 1u);
    EXPECT_EQ(details["transport_strategy"], "inline");
    EXPECT_EQ(details["provider_status"], "400 Bad Request");
    EXPECT_EQ(model.requests().size(), 1u);
  }
  {  // A quota failure is retryable and never retried inline.
    testing::RecordedSideCallWaits waits;
    FakeModelServer model({testing::openai_rate_limit_script(1)});
    use_model(model);
    auto result = call({{"action", "analyze"}, {"images", {images.url("/ok.png")}}, {"instruction", "Describe"}});
    ASSERT_FALSE(result);
    // This failure has another code of another length, so the details are found by their opening
    // brace.
    const json details = json::parse(result.error().substr(result.error().find('{')));
    EXPECT_EQ(details["error_code"], "IMAGE_ANALYSIS_RETRYABLE_ERROR");
    EXPECT_EQ(details["retryable"], true);
    EXPECT_EQ(details["retry_trace"].size(), 1u);
    // The loop allows for more than one request to the model; what matters is that none of them
    // carried inline images and that the image host was not contacted.
    for (const ModelRequest& r : model.requests()) EXPECT_FALSE(all_inline(sent_image_urls(r)));
    EXPECT_TRUE(images.requests().empty());
  }
  {  // The fallback's download fails: its text, not a provider error.
    FakeModelServer model({bad_image_url_reply()});
    use_model(model);
    const std::string url = images.url("/gone.png");
    auto result = call({{"action", "analyze"}, {"images", {url}}, {"instruction", "Describe"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to download remote image '" + url + "': HTTP 404 Not Found");
  }
  {  // A loopback host the user did not allow is refused before connecting.
    serve_images(images, false);
    // Counted after the peer is set up again but before the call, because the block above has
    // already reached this host. An equal count afterwards shows that the refusal came before any
    // request.
    const std::size_t served = images.requests().size();
    FakeModelServer model({bad_image_url_reply()});
    use_model(model);
    const std::string url = images.url("/ok.png");
    auto result = call({{"action", "analyze"}, {"images", {url}}, {"instruction", "Describe"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to download remote image '" + url + "': refused: 127.0.0.1 resolves to a local or private address");
    EXPECT_EQ(images.requests().size(), served);
  }
}

// Signed URLs are checked against what the fetch returned, so one that was made up or mistyped
// fails here with a clear text instead of at the image host.
TEST_F(ImagesToolTest, SignedFigureUrlsMustBeTheFetchedOnes) {
  const std::string fetched = "https://figures.test/doc/f0.png?Signature=abc&Expires=9";
  write_manifest(json::array({{{"id", "doc"}, {"image_urls", {fetched}}}}));
  FakeModelServer model({analysis_reply("Figure one.")});
  use_model(model);

  // Same host and the same query, but a figure the manifest does not list.
  const std::string altered = "https://figures.test/doc/f1.png?Signature=abc&Expires=9";
  auto refused = call({{"action", "analyze"}, {"images", {altered}}, {"instruction", "Describe"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Image URL is not an original URL returned by the fetch result."));
  EXPECT_TRUE(refused.error().ends_with("Rejected URL: " + altered));
  EXPECT_TRUE(model.requests().empty());

  // Another query of the same figure resolves to the manifest's own URL text.
  auto passed = call({{"action", "analyze"},
                      {"images", {"https://figures.test/doc/f0.png?Signature=zzz"}},
                      {"instruction", "Describe"},
                      {"scope_kind", "custom"}});
  ASSERT_TRUE(passed) << passed.error();
  ASSERT_EQ(model.requests().size(), 1u);
  // The request must carry the manifest's signature and not the one the caller typed, because the
  // stored URL is what the fetch returned.
  EXPECT_EQ(sent_image_urls(model.requests()[0]), std::vector<std::string>{fetched});
  // The manifest gives no references, so the name is built from the document's id and the figure's
  // position, starting at 1.
  EXPECT_EQ((*passed)["items"][0]["image_ref"], "@image:doc_1");
}

TEST_F(ImagesToolTest, GeneratedChartsNeedAVisualInstruction) {
  write_session_file("out/chart.png", kImagesPngBytes);
  auto inspected = call({{"action", "inspect"}, {"images", {"@session/out/chart.png"}}});
  ASSERT_TRUE(inspected) << inspected.error();
  const std::string ref = (*inspected)["items"][0]["image_ref"];
  // What the python tool does with the images its scripts write.
  SessionImageAsset asset = runtime_.image_assets.at(ref);
  asset.origin_kind = "generated";
  runtime_.image_assets[ref] = asset;
  // The change was made in this runtime alone. Analysis may start from the session table, which
  // would still hold the old origin without this step.
  sync_session_context(table_, std::string(kImagesSession), runtime_);

  FakeModelServer model({analysis_reply("Labels overlap at the top.")});
  use_model(model);
  auto skipped = call({{"action", "analyze"}, {"images", {ref}}, {"instruction", "Summarize the chart"}});
  ASSERT_TRUE(skipped) << skipped.error();
  // A held-back analysis is a successful result with a status, not an error, and it names the
  // images concerned. No request may reach the model.
  EXPECT_EQ((*skipped)["status"], "skipped");
  EXPECT_EQ((*skipped)["images_analyzed"], 0);
  EXPECT_EQ((*skipped)["image_refs"], json::array({ref}));
  EXPECT_TRUE(model.requests().empty());

  // The same image passes once the instruction asks for a visual check; letter case does not
  // matter.
  auto checked = call({{"action", "analyze"}, {"images", {ref}}, {"instruction", "Check for LABEL OVERLAP"}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["analysis"], "Labels overlap at the top.");
  EXPECT_EQ(model.requests().size(), 1u);
}

// One scope from start to end: a fresh batch, a failed one, three that follow, and a call after
// the last figure. The model's reply is switched during the test, so one server sees the whole
// sequence.
TEST_F(ImagesToolTest, AFetchedDocumentIsReviewedThreeFiguresAtATime) {
  write_manifest(json::array({figure_item(10)}));
  std::mutex mutex;
  bool fail_next = false;
  // The test changes the flag while the server may be answering from another thread, hence the
  // lock on both sides.
  FakeModelServer model([&](const ModelRequest&) -> std::optional<StreamScript> {
    std::lock_guard lock(mutex);
    if (fail_next) return testing::whole_reply(500, "boom");
    return analysis_reply("Figures described.");
  });
  use_model(model);

  // The figures are given out of document order, and no scope kind is named. Because they belong
  // to a fetched document the scope becomes recommended, not custom. Three of ten are done: 7
  // remain, 3 more batches, a count of 4.
  auto fresh = call({{"action", "analyze"},
                     {"images", {"https://figures.test/doc/f4.png", "https://figures.test/doc/f0.png", "https://figures.test/doc/f1.png"}},
                     {"instruction", "Find the claimed mechanism"}});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["scope_kind"], "recommended");
  EXPECT_EQ((*fresh)["batch_index"], 1);
  EXPECT_EQ((*fresh)["batch_count"], 4);
  EXPECT_EQ((*fresh)["remaining_count"], 7);
  const std::string id = (*fresh)["continuation_state_id"];
  EXPECT_EQ((*fresh)["follow_up"], "Use images.analyze with continuation_state_id=" + id +
                                       " to continue the next batch. Keep the same instruction unless the user refines the goal.");
  ASSERT_TRUE(runtime_.image_analysis_continuations.contains(id));
  // The analysed figures lead in the order they were asked for, 4, 0, 1, and the rest follow in
  // document order.
  EXPECT_EQ(runtime_.image_analysis_continuations.at(id).image_ordinals,
            (std::vector<std::uint64_t>{4, 0, 1, 2, 3, 5, 6, 7, 8, 9}));

  // A failed batch leaves the stored state as it was, here and on disk.
  const ImageAnalysisContinuationState before = runtime_.image_analysis_continuations.at(id);
  {
    std::lock_guard lock(mutex);
    fail_next = true;
  }
  auto failed = call({{"action", "analyze"}, {"continuation_state_id", id}});
  ASSERT_FALSE(failed);
  // The table is checked here, since the next call takes up the scope from it. Had the failure
  // moved the index, figures 2, 3 and 5 would be skipped for good.
  EXPECT_EQ(table_.sessions.at(std::string(kImagesSession)).image_analysis_continuations.at(id), before);
  {
    std::lock_guard lock(mutex);
    fail_next = false;
  }

  // The waiting figures 2, 3, 5, 6, 7, 8, 9 in threes; figure 4 is missing because the first batch
  // had it.
  const std::vector<std::vector<std::string>> expected_batches = {
      {"f2", "f3", "f5"}, {"f6", "f7", "f8"}, {"f9"}};
  for (std::size_t call_index = 0; call_index < expected_batches.size(); ++call_index) {
    auto next = call({{"action", "analyze"}, {"continuation_state_id", id}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["images_analyzed"], expected_batches[call_index].size());
    // The fresh call was batch 1, so the first continuation is batch 2. The failed call in between
    // used up no number.
    EXPECT_EQ((*next)["batch_index"], call_index + 2);
    const std::vector<std::string> sent = sent_image_urls(model.requests().back());
    ASSERT_EQ(sent.size(), expected_batches[call_index].size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i], "https://figures.test/doc/" + expected_batches[call_index][i] + ".png");
    const bool last = call_index + 1 == expected_batches.size();
    EXPECT_EQ((*next)["has_more"], !last);
    EXPECT_EQ(next->contains("follow_up"), !last);
  }
  // A finished scope stays stored, so the answer says that no images remain and does not call the
  // id unknown.
  auto exhausted = call({{"action", "analyze"}, {"continuation_state_id", id}});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "No remaining images for continuation_state_id=" + id +
                                   ". Start a new figure scope if you need more analysis.");

  // The session store reads both maps back unchanged.
  const auto saved = saved_state();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->image_analysis_continuations.size(), 1u);
  EXPECT_EQ(saved->image_analysis_continuations[0], runtime_.image_analysis_continuations.at(id));
  // Sizes are compared before the entries, because the loop goes over the saved images alone and
  // would not notice one missing from the file.
  EXPECT_EQ(saved->image_assets.size(), runtime_.image_assets.size());
  for (const SessionImageAsset& asset : saved->image_assets) EXPECT_EQ(asset, runtime_.image_assets.at(asset.image_ref));
}

// A scope outlives the manifest it came from. When the document is fetched again, its stored order
// has to fit the new list, or the figures sent might not be those the scope meant.
TEST_F(ImagesToolTest, AShorterRefetchedManifestEndsTheScopeWithTheOrderingText) {
  write_manifest(json::array({figure_item(10, "?Signature=one", false)}));
  FakeModelServer model([](const ModelRequest&) -> std::optional<StreamScript> { return analysis_reply("ok"); });
  use_model(model);
  auto fresh = call({{"action", "analyze"},
                     {"images", {"https://figures.test/doc/f0.png?Signature=one"}},
                     {"instruction", "Describe"},
                     {"scope_kind", "full_sweep"}});
  ASSERT_TRUE(fresh) << fresh.error();
  const std::string id = (*fresh)["continuation_state_id"];
  // Without references the scope has just URLs and positions to find its figures by, which makes
  // the order of the manifest matter.
  EXPECT_TRUE(runtime_.image_analysis_continuations.at(id).image_refs.empty());

  // The next batch would be figures 1 to 3, and the shorter list still has those. The scope ends
  // all the same: it no longer fits the ten figures it was built from.
  write_manifest(json::array({figure_item(4, "?Signature=two", false)}));
  auto next = call({{"action", "analyze"}, {"continuation_state_id", id}});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(),
            "Image continuation state no longer matches the latest document-fetch manifest ordering. Re-run the fetch "
            "tool with include_images=true and restart image analysis.");
  // The single request is that of the fresh batch; the mismatch is found before the model is
  // asked.
  EXPECT_EQ(model.requests().size(), 1u);
}

// Two continuations of one scope start together. The second has to wait and then read the index
// the first one stored; if both read it at once, they would review the same three figures.
TEST_F(ImagesToolTest, AnalyzeCallsOfOneSessionRunInTurn) {
  write_manifest(json::array({figure_item(10)}));
  FakeModelServer model([](const ModelRequest&) -> std::optional<StreamScript> { return analysis_reply("ok"); });
  use_model(model);
  auto fresh = call({{"action", "analyze"}, {"images", {"https://figures.test/doc/f0.png"}}, {"instruction", "Describe"}});
  ASSERT_TRUE(fresh) << fresh.error();
  const json next_call = {{"action", "analyze"}, {"continuation_state_id", (*fresh)["continuation_state_id"]}};

  // Each call gets its own copy of the session's runtime, as two dispatches would.
  std::vector<Result<Json>> results(2, fail(std::string()));
  {
    // The threads live in their own block, because leaving it joins them. The results below are
    // read after both have finished.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        LiveSessionRuntime own = runtime_;
        // Each thread writes its own slot, so the results need no lock. Both copies of the runtime
        // are taken before either batch is stored in it, so the second caller must get the new
        // index from the shared table.
        results[i] = run_images_tool(next_call, table_, std::string(kImagesSession), own);
      });
    }
  }
  std::set<std::int64_t> batches;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    batches.insert((*r)["batch_index"].get<std::int64_t>());
  }
  // Either thread may go first, so a set is compared. Had both run batch 2, it would hold a single
  // entry.
  EXPECT_EQ(batches, (std::set<std::int64_t>{2, 3}));
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  // After f0 the batches are f1 to f3 and f4 to f6, so their first images tell them apart.
  std::set<std::string> second_and_third = {sent_image_urls(requests[1])[0], sent_image_urls(requests[2])[0]};
  EXPECT_EQ(second_and_third, (std::set<std::string>{"https://figures.test/doc/f1.png", "https://figures.test/doc/f4.png"}));
}

TEST_F(ImagesToolTest, AStopWhileWaitingForThePermitAnswersAtOnce) {
  std::shared_ptr<AnalysisGate> gate = analysis_lock_for(std::string(kImagesSession));
  // The test holds the session's permit itself, so the analyze call below has to wait.
  ASSERT_TRUE(gate->acquire({}));
  // The permit is shared by session name after trimming, and a blank name has one of its own under
  // a default key. A second gate for the same session would let two analyses run at once.
  EXPECT_EQ(analysis_lock_for("  " + std::string(kImagesSession) + " "), gate);
  EXPECT_EQ(analysis_lock_for(" "), analysis_lock_for("__default__"));

  std::stop_source stop;
  std::optional<Result<Json>> result;
  std::chrono::steady_clock::time_point answered;
  std::jthread caller([&] {
    LiveSessionRuntime own = runtime_;
    // The source "a" would be refused by the argument checks. Getting the cancelled error instead
    // shows that the permit is awaited before the sources are looked at.
    result = run_images_tool({{"action", "analyze"}, {"instruction", "x"}, {"images", {"a"}}}, table_,
                             std::string(kImagesSession), own, stop.get_token());
    answered = std::chrono::steady_clock::now();
  });
  // Gives the caller time to reach the wait, so that the stop has to wake it and is not found on
  // entry.
  std::this_thread::sleep_for(50ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join comes before the release: the permit is still held when the call returns, so the stop
  // must have ended the wait. After the join the result and the time can be read without a lock.
  caller.join();
  gate->release();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(answered - stopped_at, 1s);
}

}  // namespace
}  // namespace halvet
