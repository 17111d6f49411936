/*
 * Checks the hashing, hex, random, UUID, Base64 and comparison helpers. Where a result is fixed,
 * it is compared with a known answer; where it is random, its length, alphabet and variety are
 * checked instead. The Base64 decoders return either the bytes or an error text, so the tests look
 * at both outcomes. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "infra/crypto.h"

namespace halvet {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string raw = sha256_bytes("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(hex_encode(raw), sha256_hex("abc"));
  // The session hash is the first 16 of the 64 hex digits of the SHA-256 shown above for the same
  // input.
  EXPECT_EQ(session_id_hash("abc"), "ba7816bf8f01cfea");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The length 4 is needed because the first byte is NUL; without it the string would be empty.
  // Byte 0x0f must give "0f", with its leading zero.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Random, LengthsAndVariety) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  // Two draws of 32 bytes are equal by chance once in 2^256, so this does not fail at random.
  EXPECT_NE(random_bytes(32), random_bytes(32));
  const std::string h = random_hex(16);
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Uuid, Version4FormatAndUnique) {
  // The fixed 4 is the version digit. The digit after the next dash holds the variant, whose top
  // bits are 10, so it can be just 8, 9, a or b.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
    // Without padding, find gives npos and substr keeps the whole text, so "Zm9v" stays as it is
    // while "Zg==" becomes "Zg".
    std::string unpadded = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(base64url_encode(plain), unpadded);
    EXPECT_EQ(base64url_encode(plain, true), encoded);
    EXPECT_EQ(base64url_decode(unpadded), plain);
    EXPECT_EQ(base64url_decode(encoded), plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), bytes);
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_FALSE(base64url_decode("+/+/"));

  // Every byte value survives a round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, StrictDecodingRejects) {
  // "Zg==" is the one accepted form of "f". "Zh==" holds the same eight bits but sets one of the
  // four left over, and accepting it would give one byte string two encodings.
  const char* standard_rejects[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zm9v====",  // padding after a full group
      "=",         "Z===",      "Zm9vY",  // one symbol left over
      "Zh==",      "Zm9=",      // non-zero trailing bits
      "Zm9v\n",    " Zm9v",     "Zm 9v",  // white space
      "Zm=v",      "Zm9v=Zm9", // padding inside
      "Zm9*",
  };
  for (const char* text : standard_rejects) {
    SCOPED_TRACE(text);
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid base64");
  }
  // "Zg" is not in this list because the URL form may drop its padding; if padding is there, it
  // must be complete.
  const char* url_rejects[] = {"Zg=", "Zg===", "Zh", "Zm9vY", "Zm9v\n", "Zm9v=", "Zm+v"};
  for (const char* text : url_rejects) {
    SCOPED_TRACE(text);
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid base64");
  }
}

TEST(ConstantTimeEquals, ComparesWholeContentAndLength) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("token-123", "token-123"));
  EXPECT_FALSE(constant_time_equals("token-123", "token-124"));
  EXPECT_FALSE(constant_time_equals("Token-123", "token-123"));
  EXPECT_FALSE(constant_time_equals("token", "token-123"));
  // The explicit lengths carry the comparison past the NUL; as C strings both would be just "a".
  EXPECT_FALSE(constant_time_equals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace halvet
