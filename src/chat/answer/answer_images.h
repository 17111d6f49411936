#pragma once
// The images of a final answer: markdown image links that name the session's image assets
// or published tool handles are pointed at destinations the window can load, and image
// files the turn's tools produced but the answer neither shows nor names are appended in
// a short section. Both passes only rewrite or add markdown; neither touches a file.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/live_session.h"

namespace halvet {

// The most images the generated-images section lists.
inline constexpr std::size_t kGeneratedImagesListed = 12;

// The destination unchanged, or between "<" and ">" when it holds a blank, "(", ")", "<"
// or ">"; inside the brackets "\", "<" and ">" are escaped with a backslash.
std::string markdown_link_destination(std::string_view destination);

// A path that may stand in a generated image link: no URL scheme ("javascript:", "data:",
// "file:", ...) in front and no control character or line break anywhere.
bool is_listable_image_path(std::string_view path);

// Rewrites every markdown image whose destination is a registered "@image:" reference, a
// bare asset id naming exactly one asset, or a "@tool:" handle of a session file; every
// other image and all text between images stays as written. Should the image pattern hit
// its match limit, the whole text stays as written.
std::string rewrite_answer_image_links(std::string text, const LiveSessionRuntime& session);

// The answer above its first sources heading, lines joined with "\n".
std::string answer_body_before_sources(std::string_view text);

// Appends "## <heading>" and up to twelve image links for the produced image files (png,
// jpg, jpeg, gif, webp, bmp, svg) that the answer body does not name by path, session
// handle or image reference. Unchanged when none is left.
std::string append_generated_images_section(std::string text, const std::vector<std::string>& produced_files,
                                            const LiveSessionRuntime* session, std::string_view language);

}  // namespace halvet
