#pragma once
// The pages the sign-in listener answers the browser with: a redirect notice, a failure
// page and the success page that links back to the program, in English, Simplified
// Chinese and Japanese. Every text placed in them is HTML-escaped.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// "&", "<", ">", '"' and "'" as entities, the ampersand first. Unlike the shared
// `escape_html`, the sign-in pages write the apostrophe as an entity too.
std::string escape_page_text(std::string_view text);

// One line of HTML: the title as title and heading, the message as a paragraph.
std::string render_oauth_message_page(std::string_view title, std::string_view message);
// The message page with the failure title of the language ("zh", "ja", else English).
std::string render_oauth_failure_page(std::optional<std::string_view> language, std::string_view message);
// The success page, linking to "halvet-desktop://auth/complete".
std::string render_oauth_success_page(std::optional<std::string_view> language);

}  // namespace halvet
