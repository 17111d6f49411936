#pragma once
// The reading of a tool call's argument text while it streams in pieces. Each reading
// (the lenient parse attempts, the string value after a key, the `sequence` digits, the
// size of the `content` string) keeps where it stopped, so a preview after a piece reads
// only the bytes that came with that piece and a whole stream costs time linear in its
// length. The results are those of reading the whole text afresh: a fresh scan is how the
// one-shot readers (parse_tool_arguments_lenient, partial_json_string_field, ...) work.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvet {

using Json = nlohmann::json;

struct LenientArguments {
  Json object;            // an object with at least one member
  bool repaired = false;  // a cut-off file write was closed
};

// The parsed object when `text` is a JSON object with at least one member.
std::optional<Json> parse_nonempty_json_object(std::string_view text);
// The parsed object when `text` is a JSON object, an empty one included.
std::optional<Json> parse_json_object_text(std::string_view text);

// Walks the text outside JSON strings counting '{' up and '}' down. Fails (nothing) when a
// '}' appears at depth 0, no '{' was seen, or the text ends inside a string or after a
// backslash; else the number of unclosed braces.
std::optional<std::uint64_t> json_brace_depth(std::string_view text);

// The brace walk of json_brace_depth, fed a byte at a time: outside JSON strings '{' counts
// up and '}' down (a '}' at depth 0 fails for good); inside a string a backslash skips the
// next byte.
struct BraceWalk {
  std::uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // inside a string, right after a backslash
  bool seen = false;     // a '{' was walked
  bool failed = false;

  void step(char c);
  // Nothing when failed, no '{' was seen, or the walk stands inside a string (or right
  // after a backslash); else the number of unclosed braces.
  std::optional<std::uint64_t> result() const;
};

// The first `"key"` of a text (the key in double quotes), searched for only in bytes that
// earlier calls have not ruled out. The text must grow by appending between calls.
class QuotedKeySearch {
 public:
  explicit QuotedKeySearch(std::string_view key);
  // The position just after the first occurrence, or npos while there is none.
  std::size_t after_key(std::string_view text);
  std::string_view key() const { return std::string_view(quoted_).substr(1, quoted_.size() - 2); }
  std::size_t quoted_size() const { return quoted_.size(); }

 private:
  std::string quoted_;
  std::size_t searched_ = 0;  // no occurrence starts before this
  std::size_t after_ = std::string_view::npos;
};

// partial_json_string_field, resumable: the raw text of the closed string that follows the
// first `"key"`, blanks, ':' and blanks.
class StringFieldScan {
 public:
  explicit StringFieldScan(std::string_view key) : key_(key) {}
  std::optional<std::string_view> value(std::string_view text);
  // Where the key (with its quotes) starts in the text, npos while not found; valid after value().
  std::size_t key_start() const {
    return key_end_ == std::string_view::npos ? key_end_ : key_end_ - key_.quoted_size();
  }
  std::string_view key() const { return key_.key(); }

 private:
  enum class Stage : std::uint8_t { key, colon, quote, value, closed, absent };
  QuotedKeySearch key_;
  Stage stage_ = Stage::key;
  std::size_t key_end_ = std::string_view::npos;
  std::size_t pos_ = 0;    // next byte to read
  std::size_t start_ = 0;  // first byte of the value
  bool escaped_ = false;
};

// Characters and bytes of the `content` string received so far (see partial_files_preview).
struct ContentSize {
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
};

// The keys a preview reads with partial_json_string_field.
enum class PreviewKey : std::uint8_t { action, path_ref, path, write_id, content, name, target_name, fork_name, skill };

class ArgumentTextScan {
 public:
  ArgumentTextScan();

  // Every call takes the whole argument text so far. When it does not extend the text of
  // the previous call (it is shorter, or the bytes before the previous end changed) the
  // scan starts afresh; an owner that replaces the text calls reset() all the same, since
  // that check looks only at the last bytes read.
  void reset();

  // parse_tool_arguments_lenient.
  std::optional<LenientArguments> lenient(std::string_view text);
  // partial_json_string_field with one of the preview keys.
  std::optional<std::string_view> string_field(std::string_view text, PreviewKey key);
  // The digits after `"sequence"`, blanks, ':' and blanks, read as far as they go; nothing
  // without a digit or beyond 64 bits.
  std::optional<std::uint64_t> sequence(std::string_view text);
  // The size of the `content` string so far: after the first `"content"`, the first ':'
  // anywhere after it and blanks, a '"' opens the string (zeros when the text ends before
  // that character). Nothing without the key or colon, or when another character follows.
  std::optional<ContentSize> content_size(std::string_view text);

 private:
  void sync(std::string_view text);
  void walk(std::string_view text);
  std::size_t lead(std::string_view text);
  std::optional<std::string_view> field_from_first_brace(std::string_view text, PreviewKey key);
  std::optional<LenientArguments> repair_cut_off_write(std::string_view text);

  static constexpr std::size_t kTail = 8;
  std::size_t synced_ = 0;  // length of the text of the last call
  std::array<char, kTail> tail_{};

  std::size_t walked_ = 0;
  BraceWalk whole_;         // from the first byte
  BraceWalk from_brace_;    // from the first '{'
  std::size_t first_open_ = std::string_view::npos;
  std::size_t last_close_ = std::string_view::npos;
  bool balanced_at_last_close_ = false;  // the walk from the first '{' closes at the last '}'
  std::size_t first_string_close_ = std::string_view::npos;  // where the whole walk first left a string
  std::optional<std::size_t> lead_;  // the first byte that trim() keeps, once settled

  std::array<StringFieldScan, 9> fields_;

  struct SequenceScan {
    enum class Stage : std::uint8_t { colon, digits, done, absent };
    Stage stage = Stage::colon;
    std::size_t pos = 0;
    std::uint64_t value = 0;
    bool any = false;
  };
  QuotedKeySearch sequence_key_;
  SequenceScan sequence_;

  struct ContentScan {
    enum class Stage : std::uint8_t { colon, quote, counting, closed, absent };
    Stage stage = Stage::colon;
    std::size_t pos = 0;
    std::size_t start = 0;
    std::uint64_t chars = 0;
  };
  QuotedKeySearch content_key_;
  ContentScan content_;
};

}  // namespace halvet
