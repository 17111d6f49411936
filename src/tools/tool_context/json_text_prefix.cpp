#include "tools/tool_context/json_text_prefix.h"

#include <memory>

namespace halvet {

namespace {

// A serializer sink that counts characters (UTF-8 lead bytes) and keeps a prefix.
class PrefixCountingSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  PrefixCountingSink(JsonTextPrefix& out, std::size_t keep) : out_(out), keep_(keep) {}

  void write_character(char c) override { take(&c, 1); }
  void write_characters(const char* s, std::size_t length) override { take(s, length); }

 private:
  static bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

  void take(const char* s, std::size_t length) {
    std::size_t i = 0;
    // Keep bytes while the character they belong to is within the first `keep_`.
    for (; i < length && out_.total_chars <= keep_; ++i) {
      if (is_lead_byte(s[i])) ++out_.total_chars;
      if (out_.total_chars <= keep_) out_.prefix.push_back(s[i]);
    }
    for (; i < length; ++i) out_.total_chars += is_lead_byte(s[i]) ? 1 : 0;
  }

  JsonTextPrefix& out_;
  std::size_t keep_;
};

}  // namespace

JsonTextPrefix compact_json_prefix(const Json& value, std::size_t keep) {
  JsonTextPrefix out;
  try {
    nlohmann::detail::serializer<Json> writer(std::make_shared<PrefixCountingSink>(out, keep), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
  } catch (...) {
    // Only allocation can fail here; what was counted stands.
  }
  return out;
}

}  // namespace halvet
