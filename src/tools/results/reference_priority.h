#pragma once
// The ordering of output references of a tool result: which of several handles or paths
// is offered first.
#include <compare>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace halvet {

// Rank of a reference by what it names, on the trimmed, ASCII-lower-cased text: 7 empty;
// 0 structured rows (".ndjson", ".jsonl", "results_ndjson", ...); 1 documents (".md",
// ".txt", ".html", ".csv", ":file_path", "session_file_path", ...); 3 search traces;
// 5 folders, bundles and bare identifiers (a last segment without "."); 4 ".json";
// 2 any other file. 6 is never given.
std::uint8_t classify_result_path_kind(std::string_view text);

// On the trimmed text, exact case: 0 "@session/..."; 1 "@upload:" or "@persistent:";
// 2 "@tool:"; 3 any other text with a "/"; 4 anything else.
std::uint8_t classify_ref_prefix(std::string_view text);

// On already lower-cased text: trailing "/" removed, the last segment (after the last "/"
// or ":") is not empty and holds no ".", "file_path" or "image_ref".
bool is_directory_like_ref(std::string_view lowered);

// (path kind rank, prefix class, byte length of the untrimmed text, the text's bytes);
// tuples compare element by element. The view borrows `text`.
using ResultPathSortKey = std::tuple<std::uint8_t, std::uint8_t, std::size_t, std::string_view>;
ResultPathSortKey result_path_sort_key(std::string_view text);

// Path kind rank, then prefix class, then byte length (untrimmed), then unsigned bytes.
// Equal only for byte-identical texts.
std::strong_ordering compare_reference_priority(std::string_view a, std::string_view b);

}  // namespace halvet
