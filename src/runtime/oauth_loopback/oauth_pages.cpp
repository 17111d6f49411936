/*
 * Builds complete HTML documents as strings from fixed pieces and the caller's text, keeping no
 * state between calls. A language tag is first reduced by page_language to a short code, which
 * then picks a failure title or a whole set of success texts; whatever is neither "zh" nor "ja"
 * gets English. The failure page is the plain message page under a chosen title, while the success
 * page has its own markup, style sheet and logo. Style, logo, link target and language tag go in
 * as they stand, so those constants must already be valid in their place.
 */
#include "runtime/oauth_loopback/oauth_pages.h"

#include "infra/text.h"
#include "runtime/prefs.h"

namespace halvet {

namespace {

// The return sentence is cut into three parts because the link sits at a different place in each
// language; before_link, link and after_link read as one sentence. The members are views, so a set
// must be built from text that outlives it, as the literals below do.
struct SuccessTexts {
  std::string_view lang;
  std::string_view title;
  std::string_view heading;
  std::string_view before_link;
  std::string_view link;
  std::string_view after_link;
  std::string_view close_hint;
};

// The page puts nothing between the sentence parts, so the spaces around the link belong to the
// texts: "Please " ends with one and " to confirm." begins with one.
constexpr SuccessTexts kEnglish{"en-US",
                                "Sign-in complete",
                                "You have successfully signed in to Halvet Desktop",
                                "Please ",
                                "return to Halvet Desktop",
                                " to confirm.",
                                "Once authorization succeeds, you can close this page."};
constexpr SuccessTexts kChinese{"zh-CN",        "授权成功", "您已成功授权 Halvet 桌面端", "请", "回到桌面端", "确认。",
                                "一旦授权成功，您可以关闭此页面。"};
// The sentence opens with the link here, so before_link is empty and the anchor comes first in the
// paragraph.
constexpr SuccessTexts kJapanese{"ja-JP",
                                 "ログイン完了",
                                 "Halvet Desktopにログインしました",
                                 "",
                                 "Halvet Desktopに戻り",
                                 "確認してください。",
                                 "認証が完了したら、このページを閉じることができます。"};

// Goes into the href attribute without escaping, so it must hold no double quote.
constexpr std::string_view kDesktopLink = "halvet-desktop://auth/complete";

// The callers compare the answer with exactly "zh" and "ja". A language that normalize_ui_language
// gives no value for becomes "en".
std::string page_language(std::optional<std::string_view> language) {
  return normalize_ui_language(language).value_or("en");
}

// The product's mark: a rounded tile with two crossing strokes, drawn for this page.
constexpr std::string_view kLogoSvg =
    R"svg(<svg class="brand-mark" viewBox="0 0 32 32" aria-hidden="true" focusable="false" xmlns="http://www.w3.org/2000/svg"><rect x="1" y="1" width="30" height="30" rx="8" fill="#1268e8"/><path d="M10 8v16M22 8v16M10 16h12" stroke="#ffffff" stroke-width="3" stroke-linecap="round" fill="none"/></svg>)svg";

// Inserted raw into the style element, so the text must never contain a closing style tag. The
// "css" delimiter lets it hold quotes and parentheses freely, and its final line break puts the
// closing tag on a line of its own.
constexpr std::string_view kSuccessStyle = R"css(:root {
  color-scheme: light;
  --text: #0f172a;
  --muted: #64748b;
  --link: #1268e8;
  --link-hover: #0f5fd4;
}
* { box-sizing: border-box; }
body {
  margin: 0;
  min-height: 100vh;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  color: var(--text);
  background: #ffffff;
}
main {
  display: flex;
  align-items: center;
  justify-content: center;
  min-height: 100vh;
  padding: 40px 24px;
}
.panel {
  display: flex;
  flex-direction: column;
  align-items: center;
  width: min(370px, 100%);
  margin: 0 auto;
  text-align: center;
  transform: translateY(-2vh);
}
.brand { display: inline-flex; align-items: center; gap: 12px; margin-bottom: 28px; }
.brand-mark { width: 56px; height: 56px; }
.brand-text { display: flex; flex-direction: column; text-align: left; color: #000000; line-height: 1; }
.brand-name { font-size: 28px; font-weight: 400; }
.brand-subtitle { font-size: 16px; font-weight: 400; margin-top: 4px; }
h1 { font-size: 24px; font-weight: 700; line-height: 1.25; margin: 0 0 28px; }
.return-copy { font-size: 16px; line-height: 1.6; color: var(--muted); margin: 0; }
.desktop-link { color: var(--muted); text-decoration: underline; text-underline-offset: 3px; }
.desktop-link:hover { color: var(--link-hover); }
.desktop-link:focus-visible { outline: 3px solid rgba(18, 104, 232, 0.24); outline-offset: 3px; border-radius: 3px; }
.close-hint { font-size: 14px; color: var(--muted); line-height: 1.6; margin: 8px 0 0; }
@media (max-width: 640px) {
  main { padding: 28px 20px; }
  .brand { gap: 10px; margin-bottom: 24px; }
  .brand-mark { width: 44px; height: 44px; }
  .brand-name { font-size: 22px; }
  .brand-subtitle { font-size: 13px; }
  h1 { font-size: 20px; margin-bottom: 24px; }
  .return-copy { font-size: 15px; }
  .close-hint { font-size: 13px; }
}
)css";

}  // namespace

// Goes over the input once and never rescans what it wrote, so an entity's own ampersand is not
// escaped again: "<&" gives "&lt;&amp;". Text that is already escaped would be escaped twice, so
// callers pass it raw.
std::string escape_page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Bytes of multi-byte UTF-8 characters land here and pass unchanged, which keeps Chinese and
      // Japanese text whole.
      default: out += c;
    }
  }
  return out;
}

// Both arguments are escaped here, so callers hand over plain text. The charset is declared
// because titles and messages can be other than ASCII.
std::string render_oauth_message_page(std::string_view title, std::string_view message) {
  const std::string t = escape_page_text(title);
  return concat("<!doctype html><html><head><meta charset=\"utf-8\"><title>", t,
                "</title><style>body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;margin:48px;"
                "line-height:1.5;color:#1f2937}main{max-width:560px}</style></head><body><main><h1>",
                t, "</h1><p>", escape_page_text(message), "</p></main></body></html>");
}

// Only the title follows the language; the message is shown in whatever language the caller wrote
// it.
std::string render_oauth_failure_page(std::optional<std::string_view> language, std::string_view message) {
  const std::string lang = page_language(language);
  const std::string_view title = lang == "zh" ? "登录失败" : lang == "ja" ? "ログインに失敗しました" : "Sign-in failed";
  return render_oauth_message_page(title, message);
}

std::string render_oauth_success_page(std::optional<std::string_view> language) {
  const std::string lang = page_language(language);
  // All three sets are constants of the same type, so the choice binds a reference to one of them
  // without copying.
  const SuccessTexts& t = lang == "zh" ? kChinese : lang == "ja" ? kJapanese : kEnglish;
  // The section's aria-labelledby names the id of the heading below; the two must change together.
  return concat("<!doctype html>\n<html lang=\"", t.lang, "\">\n<head>\n<meta charset=\"utf-8\">\n",
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>",
                escape_page_text(t.title), "</title>\n<style>\n", kSuccessStyle, "</style>\n</head>\n<body>\n<main>\n",
                "<section class=\"panel\" aria-labelledby=\"auth-success-title\">\n",
                "<div class=\"brand\" aria-label=\"Halvet by Lumetra\">", kLogoSvg,
                "<div class=\"brand-text\"><span class=\"brand-name\">Halvet</span>"
                "<span class=\"brand-subtitle\">by lumetra</span></div></div>\n",
                "<h1 id=\"auth-success-title\">", escape_page_text(t.heading), "</h1>\n",
                "<p class=\"return-copy\">", escape_page_text(t.before_link), "<a class=\"desktop-link\" href=\"",
                kDesktopLink, "\">", escape_page_text(t.link), "</a>", escape_page_text(t.after_link), "</p>\n",
                "<p class=\"close-hint\">", escape_page_text(t.close_hint), "</p>\n</section>\n</main>\n</body>\n</html>\n");
}

}  // namespace halvet
