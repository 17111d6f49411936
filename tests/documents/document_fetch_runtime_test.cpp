// Document fetch: identities and stems, payload decoding, fetch rows, the cache copy, the
// stored search lookup, and whole fetch calls on a private home.
#include "documents/document_fetch_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "documents/documents.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Packs the content as one gzip member; adding 16 to the window bits makes zlib write gzip framing
// instead of its own. The header written this way has 10 bytes and no file name, and the trailer
// has 8 bytes. Tests below change bytes at these positions.
std::string gzip_bytes(std::string_view content) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Large enough for the worst case, so a single deflate call with Z_FINISH reaches the end of the
  // stream.
  std::string out(deflateBound(&zs, content.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The form of a compressed payload in a fetch row: gzip first, then base64.
std::string packed(std::string_view content) { return base64_encode(gzip_bytes(content)); }

// ---- identities ----

TEST(SourceIdentity, FirstNameThatNormalisesWins) {
  using O = std::optional<std::string_view>;
  // The names are tried in the order patent, paper, number, url. The first that is not empty after
  // normalising gives the identity, and the prefix tells which kind it was.
  struct Case {
    O patent, paper, number, url;
    std::optional<std::string> expected;
  };
  // The number " us-2020_0123 456 a1 " loses blanks, dashes and underscores and turns to capitals:
  // US20200123456A1. "-_-" has nothing left after that, so the url is used, and " // " normalises
  // to nothing and gives no identity.
  const Case cases[] = {
      {" AbC-12 ", {}, {}, {}, "patent:abc-12"},
      {"   ", "P1", {}, {}, "paper:p1"},
      {{}, {}, " us-2020_0123 456 a1 ", {}, "pn:US20200123456A1"},
      {{}, {}, "-_-", "https://X.test/a//", "url:https://x.test/a"},
      {"ID", {}, {}, "https://x.test", "patent:id"},
      {{}, {}, {}, " // ", std::nullopt},
      {{}, {}, {}, {}, std::nullopt},
      {"", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(document_source_identity(c.patent, c.paper, c.number, c.url), c.expected);
}

TEST(SourceIdentity, StemsAndNormalForms) {
  // Blanks vanish and the slash becomes an underscore, which makes the number usable as a file
  // name.
  EXPECT_EQ(patent_number_slug("US 2020/0123456 A1"), "US2020_0123456A1");
  // A slash alone leaves no usable character and falls back to "item". Input that is blank or made
  // only of separators gives no slug at all, so the caller can try another name.
  EXPECT_EQ(patent_number_slug("/"), "item");
  EXPECT_EQ(patent_number_slug("  "), std::nullopt);
  EXPECT_EQ(patent_number_slug("-_"), std::nullopt);
  // The literal is split because a hex escape takes as many digits as follow; joined, the "1"
  // would become part of it.
  EXPECT_EQ(compact_patent_number("us\xC2\xA0" "1"), "US\xC2\xA0" "1");  // a no-break space inside stays
  // The two bytes of the no-break space become one underscore.
  EXPECT_EQ(patent_number_slug("us\xC2\xA0" "1"), "US_1");
  EXPECT_EQ(trim_trailing_slashes("a/b/"), "a/b");
  // This also lowers the case, so it yields a key for comparing and not a URL to show.
  EXPECT_EQ(trim_trailing_slashes("A//"), "a");
  // The wide blank U+3000 is trimmed like an ordinary one, but only ASCII letters are lowered: Ç
  // stays.
  EXPECT_EQ(lowercase_trimmed("\xE3\x80\x80 AbÇ "), "abÇ");

  // The length is given because the text ends in a zero byte, which would otherwise cut it short.
  const std::string bytes("\x0a\xff\x00", 3);
  EXPECT_EQ(hex_prefix(bytes, 2), "0aff");
  // The count is in input bytes, two hex digits each, and a count past the end gives all there is.
  EXPECT_EQ(hex_prefix(bytes, 10), "0aff00");
  EXPECT_EQ(hex_prefix(bytes, 0), "");
  EXPECT_EQ(hex_prefix("", 4), "");

  const std::string stem = url_document_stem("https://example.test/Doc");
  // Hashes the URL after trimming, lowering and dropping end slashes and keeps 20 hex digits. The
  // spellings below therefore share one document file.
  EXPECT_EQ(stem, "url_" + sha256_hex("https://example.test/doc").substr(0, 20));
  for (const char* variant : {"https://EXAMPLE.test/doc", " https://example.test/doc// ", "https://example.test/DOC/"}) {
    EXPECT_EQ(url_document_stem(variant), stem) << variant;
  }
  EXPECT_NE(url_document_stem("https://example.test/doc2"), stem);
}

TEST(PatentIdFromUrl, FourPatternsInOrder) {
  struct Case {
    std::string_view url;
    std::optional<std::string> expected;
  };
  // The match is case-sensitive and has to start at a boundary, so "us1234567b2" and
  // "XUS1234567B2" give nothing, and "US123B2" has too few digits. The kind letter may be missing
  // for CN.
  const Case cases[] = {
      {"https://p.test/patent/US1234567B2/en", "US1234567B2"},
      {"https://p.test/EP1234567A1", "EP1234567A1"},
      {"https://p.test/WO2020123456A1", "WO2020123456A1"},
      {"https://p.test/CN123456789A", "CN123456789A"},
      {"https://p.test/CN123456789", "CN123456789"},
      {"https://p.test/x/EP1234567A1/US1234567B2", "US1234567B2"},  // US is tried first
      {"https://p.test/us1234567b2", std::nullopt},
      {"https://p.test/XUS1234567B2", std::nullopt},
      {"https://p.test/US123B2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(patent_id_from_url(c.url), c.expected) << c.url;
}

// ---- payloads ----

TEST(FetchPayload, FaultTexts) {
  const std::string good = packed("hello");
  // Base64 needs padding only if the byte count is no multiple of three. The assertion below makes
  // sure that this sample had some to remove.
  std::string no_pad = good;
  while (!no_pad.empty() && no_pad.back() == '=') no_pad.pop_back();
  ASSERT_NE(no_pad.size(), good.size()) << "the sample must need padding";
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // Errors name the byte value and its offset: 10 is the line feed, 32 the blank, 61 the equals
  // sign and 104 the "h". In "Zh==" two symbols carry 12 bits for one byte; "h" has the value 33,
  // binary 100001, and its low four bits should be zero. An empty payload is valid base64 for no
  // bytes, so the gzip step is the one that fails.
  const Case cases[] = {
      {"trailing line feed", good + "\n", "base64 decode failed: Invalid symbol 10, offset " + std::to_string(good.size()) + "."},
      {"blank inside", "Zm9v Zm9v", "base64 decode failed: Invalid symbol 32, offset 4."},
      {"padding inside", "Zm=vZm9v", "base64 decode failed: Invalid symbol 61, offset 2."},
      {"one symbol left", "Zm9vY", "base64 decode failed: Invalid input length: 5"},
      {"stray bits", "Zh==", "base64 decode failed: Invalid last symbol 104, offset 1."},
      {"padding missing", no_pad, "base64 decode failed: Invalid padding"},
      {"padding too long", "Zm9v====", "base64 decode failed: Invalid padding"},
      {"empty", "", "gzip decode failed: unexpected end of file"},
      {"not gzip", base64_encode("plain text, not gzip"), "gzip decode failed: invalid gzip header"},
      {"truncated", base64_encode(gzip_bytes("some longer content to cut").substr(0, 15)),
       "gzip decode failed: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_fetch_payload(c.payload, true);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(FetchPayload, DamagedBodyAndTrailer) {
  std::string member = gzip_bytes(std::string(4000, 'a') + "tail");
  std::string bad_crc = member;
  // The trailer holds four bytes of checksum and then four of length, so this is the first
  // checksum byte. XOR with a nonzero value is sure to change it, whatever it was.
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0x5a);
  EXPECT_EQ(decode_fetch_payload(base64_encode(bad_crc), true).error(),
            "gzip decode failed: corrupt gzip stream does not have a matching checksum");
  std::string bad_body = member;
  // Byte 10 is the first one after the fixed header. With all bits set it declares a last block
  // whose two type bits are both 1.
  bad_body[10] = static_cast<char>(0xff);  // block type 3 does not exist
  EXPECT_EQ(decode_fetch_payload(base64_encode(bad_body), true).error(), "gzip decode failed: corrupt deflate stream");

  // A header whose file name runs past the accepted bound.
  std::string named = member.substr(0, 10);
  // Byte 3 holds the header flags, and 0x08 announces a file name that ends in a zero byte. The
  // name is put between the fixed header and the body, one byte longer than the bound allows.
  named[3] = 0x08;
  named += std::string(kMaxGzipHeaderFieldBytes + 1, 'n') + '\0' + member.substr(10);
  EXPECT_EQ(decode_fetch_payload(base64_encode(named), true).error(), "gzip decode failed: gzip header field too long");
}

TEST(FetchPayload, DecodesFirstMemberOnly) {
  // Without compression there is no base64 step either: "Zm9v" stays as it is and does not become
  // "foo".
  EXPECT_EQ(decode_fetch_payload("Zm9v", false).value(), "Zm9v");  // not compressed: the text itself
  // An empty text is valid here, whereas an empty compressed payload is an error.
  EXPECT_EQ(decode_fetch_payload("", false).value(), "");
  EXPECT_EQ(decode_fetch_payload(packed(""), true).value(), "");
  EXPECT_EQ(decode_fetch_payload(packed("# Doc\nbody\n"), true).value(), "# Doc\nbody\n");
  // Reading ends with the first member's trailer; what follows, a second member or plain junk, is
  // ignored without an error.
  EXPECT_EQ(decode_fetch_payload(base64_encode(gzip_bytes("first") + gzip_bytes("second")), true).value(), "first");
  EXPECT_EQ(decode_fetch_payload(base64_encode(gzip_bytes("first") + "junk"), true).value(), "first");
  // Decoding hands back bytes and does not check them as text. The whole fetch call is what
  // refuses text that is not UTF-8.
  const std::string latin("\xe9t\xe9", 3);
  EXPECT_EQ(decode_fetch_payload(packed(latin), true).value(), latin);
}

TEST(FetchPayload, OutputIsCapped) {
  // One byte over the bound. A run of equal bytes packs very small, so the size of the payload
  // says little about the size of the output, and the check has to be on the output.
  const std::string big(kMaxFetchedDocumentBytes + 1, 'x');
  EXPECT_EQ(decode_fetch_payload(packed(big), true).error(),
            "gzip decode failed: decompressed document exceeds 268435456 bytes");
}

// ---- rows ----

TEST(FetchRows, AcceptanceAndFields) {
  const Json none = Json::object();
  struct Case {
    std::string name;
    Json row;
    Json arguments;  // null: none given
    Json result;
    std::optional<FetchResultRow> expected;  // only the fields named below are compared
  };
  // Builds only the fields compared below; source and markdown are left out, and the untouched
  // input is checked through `raw`.
  auto row_of = [](std::string key, std::string url, std::optional<std::string> key_type,
                   std::optional<std::string> pn, bool success, bool compress) {
    FetchResultRow r;
    r.key = std::move(key);
    r.url = std::move(url);
    r.key_type = std::move(key_type);
    r.patent_number = std::move(pn);
    r.success = success;
    r.compress = compress;
    return r;
  };
  // A row needs something to name it (a key, a url or the source "patent") and something to tell
  // its outcome (markdown, even empty, or success). A key type "url" also fills the url from the
  // key and "pn" fills the patent number, while "urls" does neither. Flags must be JSON booleans:
  // success 1 and compress "true" both read as false. A missing compress flag is taken from the
  // result around the row.
  const Case cases[] = {
      {"key and markdown", {{"key", "K"}, {"markdown", "m"}}, nullptr, none, row_of("K", "", {}, {}, false, false)},
      {"key alone", {{"key", "K"}}, nullptr, none, std::nullopt},
      {"markdown alone", {{"markdown", "m"}}, nullptr, none, std::nullopt},
      {"empty object", Json::object(), nullptr, none, std::nullopt},
      {"not an object", Json::array(), nullptr, none, std::nullopt},
      {"Patent with blanks", {{"source", " Patent "}, {"success", true}}, nullptr, none, row_of("", "", {}, {}, true, false)},
      {"web source", {{"source", "web"}, {"markdown", "m"}}, nullptr, none, std::nullopt},
      {"blank key takes url", {{"key", " "}, {"url", " https://u.test "}, {"markdown", ""}}, nullptr, none,
       row_of("https://u.test", "https://u.test", {}, {}, false, false)},
      {"URL key type", {{"key", "https://k.test"}, {"key_type", "URL"}, {"success", true}}, nullptr, none,
       row_of("https://k.test", "https://k.test", "URL", {}, true, false)},
      {"pn key type", {{"key", "US1"}, {"key_type", "pn"}, {"success", true}}, nullptr, none,
       row_of("US1", "", "pn", "US1", true, false)},
      {"urls matches neither", {{"key", "k"}, {"key_type", "urls"}, {"success", true}}, nullptr, none,
       row_of("k", "", "urls", {}, true, false)},
      {"pn from arguments", {{"key", "US2"}, {"success", true}}, {{"key_type", " pn "}}, none,
       row_of("US2", "", "pn", "US2", true, false)},
      {"compress string", {{"key", "k"}, {"compress", "true"}, {"success", true}}, nullptr, none,
       row_of("k", "", {}, {}, true, false)},
      {"top-level compress", {{"key", "k"}, {"success", true}}, nullptr, {{"compress", true}},
       row_of("k", "", {}, {}, true, true)},
      {"success as 1", {{"key", "k"}, {"success", 1}}, nullptr, none, row_of("k", "", {}, {}, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null in the table means that no arguments are passed at all, which differs from passing an
    // empty object.
    const auto read = read_fetch_result_row(c.row, c.arguments.is_null() ? nullptr : &c.arguments, c.result);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(read->key, c.expected->key);
    EXPECT_EQ(read->url, c.expected->url);
    EXPECT_EQ(read->key_type, c.expected->key_type);
    EXPECT_EQ(read->patent_number, c.expected->patent_number);
    EXPECT_EQ(read->success, c.expected->success);
    EXPECT_EQ(read->compress, c.expected->compress);
    // The row is kept as it arrived, with blanks and capitals.
    EXPECT_EQ(read->raw, c.row);
  }
  // The line feeds around the markdown stay, because the text is stored as a document. `images` is
  // an object here and not an array, so it is ignored without rejecting the row.
  const auto kept = read_fetch_result_row({{"key", "k"}, {"markdown", "\n\nbody\n\n"}, {"images", {{"a", 1}}}}, nullptr, none);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->markdown, "\n\nbody\n\n");
  EXPECT_TRUE(kept->images.empty());
  // A number as markdown still counts as present, so the row is accepted, but with an empty text.
  const auto numeric = read_fetch_result_row({{"key", "k"}, {"markdown", 5}}, nullptr, none);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->markdown, "");
}

// ---- files ----

TEST(CacheCopy, LinksOnceAndKeepsWhatIsThere) {
  testing::TempDir dir;
  const fs::path cached = dir.path() / "cache" / "doc.md";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached) << "cached";
  std::ofstream(document_metadata_path(cached)) << "{}";
  const fs::path session = dir.path() / "s" / "deep" / "doc.md";
  // The target's folders do not exist yet, so the copy has to create them.
  ASSERT_TRUE(copy_cached_document_with_meta(cached, session));
  // Both names lead to the same file on disk: the session copy is a hard link and takes no second
  // set of bytes.
  EXPECT_TRUE(fs::equivalent(cached, session));
  EXPECT_TRUE(fs::equivalent(document_metadata_path(cached), document_metadata_path(session)));

  // A target that is already there makes the call succeed without touching it, even if its content
  // differs or it is a folder.
  const fs::path other = dir.path() / "other.md";
  std::ofstream(other) << "other";
  ASSERT_TRUE(copy_file_if_absent(cached, other));
  EXPECT_EQ(read_file_bytes(other).value(), "other");
  fs::create_directories(dir.path() / "folder.md");
  EXPECT_TRUE(copy_file_if_absent(cached, dir.path() / "folder.md"));

  // A cached document without a metadata record is still copied, and no record is made up for it.
  const fs::path lone = dir.path() / "cache" / "lone.md";
  std::ofstream(lone) << "lone";
  ASSERT_TRUE(copy_cached_document_with_meta(lone, dir.path() / "s" / "lone.md"));
  EXPECT_FALSE(fs::exists(dir.path() / "s" / "lone.meta.json"));

  // A missing source is an error, unlike a target that exists.
  EXPECT_FALSE(copy_file_if_absent(dir.path() / "missing.md", dir.path() / "s" / "missing.md"));
}

TEST(CacheCopy, ByteCopyWhenTheLinkIsRefused) {
  testing::TempDir dir;
  const fs::path cached = dir.path() / "doc.md";
  std::ofstream(cached) << "bytes";
  // Makes each hard link fail with EXDEV, the error for a link across file systems, so the copy
  // has to fall back to writing bytes.
  set_hard_link_fault_injector([](const fs::path&, const fs::path&) { return EXDEV; });
  const auto copied = copy_file_if_absent(cached, dir.path() / "s" / "doc.md");
  // Reset before the assertions, because a failed ASSERT leaves the test at once and later tests
  // would then run with refused links.
  set_hard_link_fault_injector({});
  ASSERT_TRUE(copied);
  EXPECT_FALSE(fs::equivalent(cached, dir.path() / "s" / "doc.md"));
  EXPECT_EQ(read_file_bytes(dir.path() / "s" / "doc.md").value(), "bytes");
}

// ---- stored search results ----

void write_results(const fs::path& session, const std::string& folder, const std::string& lines) {
  // One folder per search, named by its time, with one JSON object per line. The caller supplies
  // the line ends, so a test can leave out the last one.
  const fs::path dir = session / "downloads" / "document-search" / folder;
  fs::create_directories(dir);
  std::ofstream(dir / "results.ndjson", std::ios::binary) << lines;
}

TEST(SearchLookup, NewestResultSetOnly) {
  testing::TempDir session;
  // A session without stored searches gives an empty lookup and not an error.
  EXPECT_TRUE(load_document_search_lookup(session.path()).by_url.empty());
  // The older set; its "OLD" must not be found, since results of different searches are not
  // merged.
  write_results(session.path(), "20250301T081530.125Z", R"({"patent_id":"OLD","url":"https://old.test"})" "\n");
  // Folder names are times written so that text order is time order. Within the set the "Paper"
  // line is left out, a carriage return or blanks at a line's end do no harm, and blank or
  // unreadable lines are skipped. The last line has no line feed and is still read.
  write_results(session.path(), "20250302T090000.000Z",
                R"({"source":"Paper","patent_id":"P","url":"https://paper.test"})" "\n"
                R"({"id":"ID1","url":"https://a.test/1/"})" "\r\n"
                R"({"patent_id":5,"id":"ID2","url":"https://a.test/2"})" "\n"
                R"({"publication_number":" PN3 ","url":"https://a.test/3"})" "  \n"
                "   \n"
                "not json\n"
                R"({"patent_id":"X","patent_number":"Y"})" "\n"
                R"({"patent_id":"Dup","url":"https://A.test/dup"})" "\n"
                R"({"patent_number":"LATER","url":"https://a.test/DUP/"})");
  // Sorts after the real sets but holds no results file, so it is passed over. The plain file
  // beside it is no set either.
  fs::create_directories(session.path() / "downloads" / "document-search" / "20991231T000000.000Z");
  std::ofstream(session.path() / "downloads" / "document-search" / "zzz-file") << "x";

  const DocumentSearchLookup lookup = load_document_search_lookup(session.path());
  EXPECT_EQ(lookup.find_by_patent_id("old"), nullptr);
  EXPECT_EQ(lookup.find_by_patent_id("p"), nullptr);
  ASSERT_NE(lookup.find_by_patent_id("id1"), nullptr);
  // Ids are compared in lower case, but the record keeps the URL as it was stored, end slash
  // included.
  EXPECT_EQ(lookup.find_by_patent_id("id1")->url, "https://a.test/1/");
  EXPECT_EQ(lookup.find_by_url("https://A.TEST/1"), lookup.find_by_patent_id("id1") ? lookup.find_by_url("https://a.test/1") : nullptr);
  EXPECT_EQ(lookup.find_by_url("https://a.test/2"), nullptr);  // a non-text patent_id gives no id at all
  ASSERT_NE(lookup.find_by_url("https://a.test/3"), nullptr);
  // publication_number serves as the patent number and is trimmed; it is not taken as a patent id.
  EXPECT_EQ(lookup.find_by_url("https://a.test/3")->patent_number, "PN3");
  EXPECT_EQ(lookup.find_by_url("https://a.test/3")->patent_id, std::nullopt);
  ASSERT_NE(lookup.find_by_url("https://a.test/dup"), nullptr);
  EXPECT_EQ(lookup.find_by_url("https://a.test/dup")->patent_number, "LATER");
  // These are the URLs ending in 1, 3 and dup. The Paper line, the line with a number as its id
  // and the line without a URL add nothing.
  EXPECT_EQ(lookup.by_url.size(), 3u);
  // Input that normalises to nothing finds nothing; it does not match a record that has no URL.
  EXPECT_EQ(lookup.find_by_url(""), nullptr);
  EXPECT_EQ(lookup.find_by_url("///"), nullptr);
}

// ---- whole fetch calls ----

class DocumentFetch : public testing::IsolatedHomeTest {
 protected:
  // The session folder lies in the private home, and so does the cache. Each test therefore starts
  // with an empty cache, which matters because a cached document changes a row's status.
  DocumentFetch() {
    runtime_.folder = home_.path() / "session";
    fs::create_directories(runtime_.folder);
  }

  // The cache is shared by all sessions, whereas session_dir() holds this session's copies and its
  // index.json. Tests compare the two to see which file was written.
  fs::path cache_dir() const { return home_.cache_dir() / "document-fetch" / "docs"; }
  fs::path session_dir() const { return runtime_.folder / "downloads" / "document-fetch"; }

  // Keys are what the caller asked for and rows are what came back. The two may differ in number,
  // and several tests below rely on that.
  Result<Json> fetch(const std::vector<FetchResultRow>& rows, std::vector<std::string> keys = {},
                     bool include_images = false, std::string key_type = "pn") {
    return materialize_document_fetch(runtime_, "mcp__search__patent_fetch", key_type, keys, include_images, rows);
  }

  // A successful patent row with a compressed payload. Tests then change single fields, such as
  // `success` or `markdown`, to reach one special case.
  static FetchResultRow delivered(std::string key, std::string markdown, std::optional<std::string> pn = {}) {
    FetchResultRow row;
    row.key = std::move(key);
    row.source = "patent";
    row.markdown = packed(markdown);
    row.compress = true;
    row.success = true;
    row.patent_number = std::move(pn);
    return row;
  }

  LiveSessionRuntime runtime_;
};

TEST_F(DocumentFetch, NoRowsWritesAnEmptyIndex) {
  const auto summary = fetch({}, {"k1", "k2"});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["success"], true);
  // Two keys were asked for and no row came back. The total is the larger of the two counts, so
  // missing answers show.
  EXPECT_EQ((*summary)["total"], 2);
  EXPECT_EQ((*summary)["results"], Json::array());
  EXPECT_EQ((*summary)["image_request_state"], "not_requested");
  const Json index = parse_json_strict(read_file_text(session_dir() / "index.json").value()).value();
  // The index is written even without rows, so manifest_path leads to a file.
  EXPECT_EQ(index["items"], Json::array());
  EXPECT_EQ((*summary)["manifest_path"], (session_dir() / "index.json").string());
}

TEST_F(DocumentFetch, SameStemTwiceIsFetchedThenACacheHit) {
  const std::string doc = "# Patent\n## Claims\n1. A thing.\n";
  // Both numbers give the stem US2020_0123456A1, although the blanks differ.
  const auto summary = fetch({delivered("US 2020/0123456 A1", doc, "US 2020/0123456 A1"), delivered("x", "other", "US2020/0123456  A1")});
  ASSERT_TRUE(summary) << summary.error();
  const Json& results = (*summary)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "fetched");
  EXPECT_EQ(results[1]["status"], "cache_hit");
  // The second row's own text "other" is dropped: once the stem is cached, the row describes the
  // cached document.
  EXPECT_EQ(results[1]["sha256"], sha256_hex(doc));
  EXPECT_EQ((*summary)["fetched_count"], 1);
  EXPECT_EQ((*summary)["cache_hit_count"], 1);
  EXPECT_EQ((*summary)["success_count"], 2);
  const fs::path cached = cache_dir() / "US2020_0123456A1.md";
  const fs::path copy = session_dir() / "US2020_0123456A1.md";
  EXPECT_EQ(read_file_text(cached).value(), doc);
  EXPECT_TRUE(fs::equivalent(cached, copy));
  const Json index = parse_json_strict(read_file_text(session_dir() / "index.json").value()).value();
  // The index has one item per row, not per document, so the same id may appear twice.
  ASSERT_EQ(index["items"].size(), 2u);
  EXPECT_EQ(index["items"][0]["id"], "US2020_0123456A1");
  EXPECT_EQ(index["items"][1]["id"], "US2020_0123456A1");

  // A later call decodes nothing: its payload would not even decode.
  FetchResultRow broken = delivered("k", "");
  broken.patent_number = "US 2020/0123456 A1";
  // Marked as compressed, this text would fail to decode. The call succeeds because the cache is
  // looked up by stem before the payload is decoded.
  broken.markdown = "not base64!";
  const auto again = fetch({broken});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["results"][0]["cache_status"], "cache_hit");
}

TEST_F(DocumentFetch, UndecodablePayloadEndsTheCallKeepingEarlierFiles) {
  // Writes an empty index first, so the test can see that the failed call leaves it alone.
  ASSERT_TRUE(fetch({}));
  const std::string index_before = read_file_text(session_dir() / "index.json").value();
  FetchResultRow bad = delivered("B", "", "US9999999B1");
  bad.markdown = "Zm9v\n";
  FetchResultRow failed_row = delivered("F", "", "US8888888B1");
  // A row that did not succeed is not decoded. Its text is no base64 either, yet the error below
  // names the line feed at offset 4 of the last row.
  failed_row.markdown = "also not base64";
  failed_row.success = false;
  const auto summary = fetch({delivered("A", "first\n", "US1111111B1"), failed_row, bad});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "base64 decode failed: Invalid symbol 10, offset 4.");
  // Rows are handled in order and nothing is undone: files of rows before the bad one stay, for a
  // later call to find in the cache.
  EXPECT_TRUE(fs::exists(cache_dir() / "US1111111B1.md"));
  EXPECT_TRUE(fs::exists(session_dir() / "US1111111B1.meta.json"));
  EXPECT_FALSE(fs::exists(cache_dir() / "US9999999B1.md"));
  // The index is written after the rows, so an error on the way leaves the earlier one in place,
  // without an item for US1111111B1.
  EXPECT_EQ(read_file_text(session_dir() / "index.json").value(), index_before);
}

TEST_F(DocumentFetch, TextThatIsNotUtf8IsRefusedBeforeAnythingIsKept) {
  // These two bytes decode without an error from gzip and base64. The text check must come before
  // the cache write, or later calls would get the bad document as a cache hit.
  const auto summary = fetch({delivered("A", std::string("\xff\xfe", 2), "US1111111B1")});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(fs::exists(cache_dir() / "US1111111B1.md"));
  EXPECT_FALSE(fs::exists(session_dir() / "US1111111B1.md"));
}

// Covers rows without a patent number, where the file stem has to come from a paper id or from a
// hash.
TEST_F(DocumentFetch, StemsOfPapersUrlsAndEmptyKeys) {
  auto paper = [](std::string key, std::string url, std::string source = "paper") {
    FetchResultRow row;
    row.key = std::move(key);
    row.url = std::move(url);
    row.source = std::move(source);
    row.key_type = "url";
    row.markdown = "text";
    row.success = true;
    return row;
  };
  FetchResultRow empty;
  empty.markdown = "e";
  empty.success = true;
  // The first two rows have the same URL. As a paper its paperId gives the stem "abc123", but as a
  // patent that parameter is not used and the stem is a hash of the URL. Of the bare keys,
  // "AbC-1234_x" is taken as a paper id and the shorter "AbC-123" is not.
  const auto summary = fetch({paper("https://p.test/view?paperId=AbC123", "https://p.test/view?paperId=AbC123"),
                              paper("https://p.test/view?paperId=AbC123", "https://p.test/view?paperId=AbC123", "patent"),
                              paper("AbC-1234_x", ""), paper("AbC-123", ""), empty});
  ASSERT_TRUE(summary) << summary.error();
  const Json index = parse_json_strict(read_file_text(session_dir() / "index.json").value()).value();
  const Json& items = index["items"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["id"], "abc123");
  EXPECT_EQ(items[0]["paper_id"], "abc123");
  EXPECT_EQ(items[0]["source_identity"], "paper:abc123");
  EXPECT_EQ(items[1]["id"], url_document_stem("https://p.test/view?paperId=AbC123"));
  EXPECT_EQ(items[2]["id"], "abc-1234_x");
  EXPECT_EQ(items[3]["id"], url_document_stem("AbC-123"));
  EXPECT_EQ(items[4]["id"], url_document_stem(""));
  // A row without key, url and source still gets a file, but no identity.
  EXPECT_EQ(items[4]["source_identity"], nullptr);
}

TEST_F(DocumentFetch, IdentifiersFromUrlsAndStoredSearchResults) {
  // Stored search results that fill in what the rows lack: the first can be found by its patent
  // id, the second by its URL.
  write_results(runtime_.folder, "20250302T090000.000Z",
                R"({"patent_id":"us1234567b2","patent_number":"US 1234567 B2","url":"https://search.test/US1234567B2"})" "\n"
                R"({"patent_number":"EP-77","url":"https://p.test/by-url/"})" "\n");
  auto row = [](std::string url) {
    FetchResultRow r;
    r.key = url;
    r.url = std::move(url);
    r.source = "patent";
    r.markdown = "t";
    r.success = true;
    return r;
  };
  FetchResultRow no_url = row("");
  no_url.key = "US1234567B2";
  const auto summary = fetch({row("https://p.test/x?patentId=ABC-1&y"), row("https://p.test/doc/US1234567B2"),
                              row("https://P.test/by-url")},
                             {}, false, "url");
  ASSERT_TRUE(summary) << summary.error();
  const Json& results = (*summary)["results"];
  // The patentId parameter is read up to the "&" and lowered. No stored result has this id or URL,
  // so the number stays null.
  EXPECT_EQ(results[0]["patent_id"], "abc-1");
  EXPECT_EQ(results[0]["patent_number"], nullptr);
  // The id is read from the URL's path and lowered, which finds the stored result and its number.
  // The canonical URL remains the row's own, not the one from the search.
  EXPECT_EQ(results[1]["patent_id"], "us1234567b2");
  EXPECT_EQ(results[1]["patent_number"], "US 1234567 B2");
  EXPECT_EQ(results[1]["canonical_url"], "https://p.test/doc/US1234567B2");
  EXPECT_EQ(results[2]["patent_id"], nullptr);
  // This URL holds no id, but it matches the stored one once case and end slash are removed. The
  // identity uses the compact number, so "EP-77" becomes EP77.
  EXPECT_EQ(results[2]["patent_number"], "EP-77");
  EXPECT_EQ(results[2]["source_identity"], "pn:EP77");

  const auto meta = read_document_metadata(fs::path(results[1]["session_file_path"].get<std::string>()));
  ASSERT_TRUE(meta) << meta.error();
  // The list is neither sorted nor cleared of repeats: the row's URL appears twice, followed by
  // the one from the stored search.
  EXPECT_EQ(meta->canonical_url_candidates,
            (std::vector<std::string>{"https://p.test/doc/US1234567B2", "https://p.test/doc/US1234567B2",
                                      "https://search.test/US1234567B2"}));
}

TEST_F(DocumentFetch, ExistingSessionCopyIsWhatTheRowDescribes) {
  fs::create_directories(session_dir());
  const std::string older = "older session text\n";
  // The document is in the session but not in the cache, so the fetch counts as new for the cache
  // only.
  std::ofstream(session_dir() / "US1111111B1.md") << older;
  const auto summary = fetch({delivered("A", "new text", "US1111111B1")});
  ASSERT_TRUE(summary) << summary.error();
  const Json& row = (*summary)["results"][0];
  // Hash and size describe the file that the session really holds. Taking them from the new text
  // would make the row disagree with the path it names.
  EXPECT_EQ(row["sha256"], sha256_hex(older));
  EXPECT_EQ(row["size_bytes"], older.size());
  EXPECT_EQ(read_document_metadata(session_dir() / "US1111111B1.md").value().file_size, older.size());
  // Cache and session may hold different texts for one stem, because an existing session copy is
  // not overwritten.
  EXPECT_EQ(read_file_text(cache_dir() / "US1111111B1.md").value(), "new text");
}

TEST_F(DocumentFetch, ReadOnlyMetadataDoesNotStopTheCall) {
  fs::create_directories(session_dir());
  fs::create_directories(session_dir() / "US1111111B1.meta.json");  // a folder where the record would go
  // The session's record cannot be written over a folder. The document is usable without it, so
  // the call still succeeds, and the cache gets its own record.
  const auto summary = fetch({delivered("A", "text", "US1111111B1")});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["success"], true);
  EXPECT_TRUE(read_document_metadata(cache_dir() / "US1111111B1.md"));
}

TEST_F(DocumentFetch, OneTimeInTheIndexItemAndBothRecords) {
  const auto summary = fetch({delivered("A", "## H\nx\n", "US1111111B1")});
  ASSERT_TRUE(summary) << summary.error();
  const Json index = parse_json_strict(read_file_text(session_dir() / "index.json").value()).value();
  // The time is taken once and used in all three places. Reading the clock separately for each
  // would let them drift apart.
  const std::string when = index["items"][0]["updated_at"];
  const auto cached = read_document_metadata(cache_dir() / "US1111111B1.md");
  const auto session = read_document_metadata(session_dir() / "US1111111B1.md");
  ASSERT_TRUE(cached && session);
  EXPECT_EQ(cached->downloaded_at, when);
  EXPECT_EQ(session->downloaded_at, when);
  EXPECT_EQ(session->sections.at("H"), (SectionInfo{1, 2, 2, 2}));
  // The line feed at the end closes the second line and does not begin a third.
  EXPECT_EQ(session->line_count, 2u);
  // UTC is written as an offset and not as "Z".
  EXPECT_TRUE(when.ends_with("+00:00")) << when;
}

TEST_F(DocumentFetch, ImageStatesAndTotals) {
  FetchResultRow with_images = delivered("A", "a", "US1111111B1");
  // Three of the six entries count. image_url is tried and trimmed, url also serves, and a bare
  // string, an empty URL and an object with neither are skipped.
  with_images.images = {Json{{"image_url", " https://img.test/1.png "}}, Json{{"url", "https://img.test/2.jpg"}},
                        Json("https://img.test/skip.png"), Json{{"image_url", ""}}, Json{{"other", 1}},
                        Json{{"url", "https://img.test/3.svg"}}};
  FetchResultRow without = delivered("B", "b", "US2222222B1");
  FetchResultRow failed_row = delivered("C", "c", "US3333333B1");
  failed_row.success = false;
  const auto summary = fetch({with_images, without, failed_row}, {"A", "B"}, true);
  ASSERT_TRUE(summary) << summary.error();
  const Json& results = (*summary)["results"];
  EXPECT_EQ(results[0]["image_state"], "returned");
  EXPECT_EQ(results[0]["image_urls"], (Json{"https://img.test/1.png", "https://img.test/2.jpg", "https://img.test/3.svg"}));
  // The numbers count the images that were kept, starting from 1, after the stem in lower case.
  EXPECT_EQ(results[0]["image_refs"], (Json{"@image:us1111111b1_1", "@image:us1111111b1_2", "@image:us1111111b1_3"}));
  EXPECT_EQ(results[1]["image_state"], "requested_but_empty");
  // Images were asked for, but the row failed, so it is not counted as answered with none.
  EXPECT_EQ(results[2]["image_state"], "not_requested");
  // One successful row brought images and another did not, which makes the call as a whole
  // "partial".
  EXPECT_EQ((*summary)["image_request_state"], "partial");
  EXPECT_EQ((*summary)["rows_with_images"], 1);
  EXPECT_EQ((*summary)["rows_requested_but_empty"], 1);
  EXPECT_EQ((*summary)["total_image_count"], 3);
  // Two keys but three rows: here the number of rows is the larger one.
  EXPECT_EQ((*summary)["total"], 3);
  // One failed row is enough to make the summary report no success, though the call itself returns
  // a value.
  EXPECT_EQ((*summary)["success"], false);
  EXPECT_EQ((*summary)["first_image_ref"], "@image:us1111111b1_1");
  const auto& asset = runtime_.image_assets.at("@image:us1111111b1_2");
  EXPECT_EQ(asset.original_source, "https://img.test/2.jpg");
  EXPECT_EQ(asset.mime, "image/jpeg");
  // The ordinal counts from 0, so the image with the reference ending in _2 has ordinal 1.
  EXPECT_EQ(asset.image_ordinal, 1u);
  // The .svg image is registered without a type, and that does not remove it from the list.
  EXPECT_EQ(runtime_.image_assets.at("@image:us1111111b1_3").mime, std::nullopt);
}

TEST_F(DocumentFetch, SummaryAndRowGoldens) {
  // A failed row that still brings a URL and an image, to show which fields are filled without a
  // document: paths, hash, size and cache status are null, while ids and images are given.
  FetchResultRow failed_row;
  failed_row.key = " K ";
  failed_row.url = "https://u.test/US1234567B2";
  failed_row.source = "Patent";
  failed_row.message = "not found";
  failed_row.images = {Json{{"url", "https://img.test/a.png"}}};
  const auto summary = fetch({failed_row}, {"K", "L", "M"}, false, "url");
  ASSERT_TRUE(summary) << summary.error();
  const std::string manifest = (session_dir() / "index.json").string();
  // The stem in the image reference comes from the trimmed and lowered key "k" and not from the
  // URL: ten hash bytes give the same 20 hex digits as url_document_stem. The image state is
  // "returned" although none were asked for.
  const Json expected_row = {
      {"cache_status", nullptr},
      {"canonical_url", "https://u.test/US1234567B2"},
      {"first_image_ref", "@image:url_" + hex_prefix(sha256_bytes("k"), 10) + "_1"},
      {"first_image_url", "https://img.test/a.png"},
      {"global_cache_path", nullptr},
      {"image_count", 1},
      {"image_refs", {"@image:url_" + hex_prefix(sha256_bytes("k"), 10) + "_1"}},
      {"image_state", "returned"},
      {"image_urls", {"https://img.test/a.png"}},
      {"images_count", 1},
      {"images_requested", false},
      {"input_key", "K"},
      {"input_key_type", "url"},
      {"manifest_path", manifest},
      {"message", "not found"},
      {"paper_id", nullptr},
      {"patent_id", "us1234567b2"},
      {"patent_number", nullptr},
      {"session_file_path", nullptr},
      {"sha256", nullptr},
      {"size_bytes", nullptr},
      {"source", "Patent"},
      {"source_identity", "patent:us1234567b2"},
      {"source_kind", "patent"},
      {"status", "failed"},
      {"url", "https://u.test/US1234567B2"},
  };
  // Three keys and one row give a total of 3, but only the one row counts as failed.
  const Json expected = {
      {"cache_hit_count", 0},
      {"failed_count", 1},
      {"fetched_count", 0},
      {"first_image_ref", expected_row["first_image_ref"]},
      {"first_image_url", "https://img.test/a.png"},
      {"image_request_state", "returned"},
      {"images_requested", false},
      {"key_type", "url"},
      {"manifest_path", manifest},
      {"requested_keys", {"K", "L", "M"}},
      {"results", {expected_row}},
      {"rows_requested_but_empty", 0},
      {"rows_with_images", 1},
      {"success", false},
      {"success_count", 0},
      {"tool_name", "mcp__search__patent_fetch"},
      {"total", 3},
      {"total_image_count", 1},
  };
  // Counting the keys guards the table itself: a name written twice would fold into one entry and
  // go unnoticed.
  EXPECT_EQ(expected.size(), 18u);
  EXPECT_EQ(expected_row.size(), 26u);
  EXPECT_EQ(*summary, expected);
  // Keys are written in sorted order and without blanks.
  EXPECT_TRUE(to_json_text(*summary).starts_with(R"({"cache_hit_count":)"));
}

TEST_F(DocumentFetch, IndexEntryGolden) {
  const std::string doc = "## A\nx\n";
  const auto summary = fetch({delivered(" US1111111B1 ", doc, "US1111111B1")}, {"US1111111B1"});
  ASSERT_TRUE(summary) << summary.error();
  const std::string text = read_file_text(session_dir() / "index.json").value();
  // The index ends with its closing brace, without a line feed.
  EXPECT_FALSE(text.ends_with("\n"));
  const Json index = parse_json_strict(text).value();
  const Json& item = index["items"][0];
  // An index item has `id` and `updated_at` where a summary row has `cache_status` and
  // `manifest_path`; the other 24 keys are the same. The time is copied from the item because it
  // depends on the clock. The patent id stays null even though the number is known.
  const Json expected = {
      {"canonical_url", ""},
      {"first_image_ref", nullptr},
      {"first_image_url", nullptr},
      {"global_cache_path", (cache_dir() / "US1111111B1.md").string()},
      {"id", "US1111111B1"},
      {"image_count", 0},
      {"image_refs", Json::array()},
      {"image_state", "not_requested"},
      {"image_urls", Json::array()},
      {"images_count", 0},
      {"images_requested", false},
      {"input_key", "US1111111B1"},
      {"input_key_type", "pn"},
      {"message", ""},
      {"paper_id", nullptr},
      {"patent_id", nullptr},
      {"patent_number", "US1111111B1"},
      {"session_file_path", (session_dir() / "US1111111B1.md").string()},
      {"sha256", sha256_hex(doc)},
      {"size_bytes", doc.size()},
      {"source", "patent"},
      {"source_identity", "pn:US1111111B1"},
      {"source_kind", "patent"},
      {"status", "fetched"},
      {"updated_at", item["updated_at"]},
      {"url", ""},
  };
  EXPECT_EQ(expected.size(), 26u);
  EXPECT_EQ(item, expected);
  // The file is indented by two blanks per level, unlike the compact text of the summary.
  EXPECT_TRUE(text.starts_with("{\n  \"items\": [\n    {\n      \"canonical_url\": \"\",")) << text.substr(0, 80);
}

TEST_F(DocumentFetch, ImageCallStates) {
  FetchResultRow img = delivered("A", "a", "US1111111B1");
  img.images = {Json{{"url", "https://img.test/a.png"}}};
  FetchResultRow plain = delivered("B", "b", "US2222222B1");
  FetchResultRow failed_img = img;
  failed_img.success = false;
  struct Case {
    std::string name;
    std::vector<FetchResultRow> rows;
    bool include;
    std::string expected;
  };
  // When images are asked for, only rows that succeeded count, so a failed row leaves
  // "not_requested" even if it carries an image. When they are not asked for, an image that came
  // anyway still gives "returned".
  const Case cases[] = {
      {"all returned", {img}, true, "returned"},
      {"none returned", {plain}, true, "requested_but_empty"},
      {"all failed", {failed_img}, true, "not_requested"},
      {"not asked, images came", {img}, false, "returned"},
      {"not asked, none came", {plain}, false, "not_requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cache, so the fourth finds its document there. Its state is still
    // "returned", because images are read from the row and not from the cached file.
    const auto summary = fetch(c.rows, {}, c.include);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["image_request_state"], c.expected);
  }
}

TEST_F(DocumentFetch, ByteCopyWhenTheLinkIsRefused) {
  // The same fallback as in the copy test, now through a whole call: a refused link must not fail
  // the fetch.
  set_hard_link_fault_injector([](const fs::path&, const fs::path&) { return EXDEV; });
  const auto summary = fetch({delivered("A", "bytes", "US1111111B1")});
  set_hard_link_fault_injector({});
  ASSERT_TRUE(summary) << summary.error();
  // Two separate files with equal text, where the fetch earlier in this suite leaves one file
  // under two names.
  EXPECT_FALSE(fs::equivalent(cache_dir() / "US1111111B1.md", session_dir() / "US1111111B1.md"));
  EXPECT_EQ(read_file_text(session_dir() / "US1111111B1.md").value(), "bytes");
}

}  // namespace
}  // namespace halvet
