/*
 * Assembles the application context from build constants, environment overrides and literals, and
 * derives from it the smaller context that the shell receives. Control runs from
 * default_context_settings() through build_application_context(), which checks the version and the
 * development address before it fills anything in, to shell_context(), which copies out the
 * shell's share. A bad version or address fails the whole build, while an unusable update key only
 * leaves a flag false. The window icon is computed at compile time and handed out as a view of
 * constant data.
 */
#include "main/application_context.h"

#include <curl/curl.h>

#include "app/app_updates/minisign.h"
#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/secret_box.h"
#include "main/build_settings.h"
#include "main/grant_table.h"

namespace halvet {

namespace {

// The icon artwork: a rounded square in the brand blue holding a white "H", with a soft
// one-pixel edge. Computed once at compile time into constant data.
constexpr std::array<std::uint8_t, kIconBytes> make_icon() {
  std::array<std::uint8_t, kIconBytes> px{};
  constexpr int n = static_cast<int>(kIconSide);
  constexpr int radius = 7;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance outside the rounded square's core, squared.
      const int cx = x < radius ? radius - x : (x > n - 1 - radius ? x - (n - 1 - radius) : 0);
      // The distance is 0 in the middle and grows to 7 at either edge: y = 0 gives 7 - 0, y = 31
      // gives 31 - 24.
      const int cy = y < radius ? radius - y : (y > n - 1 - radius ? y - (n - 1 - radius) : 0);
      const int d2 = cx * cx + cy * cy;
      std::uint8_t alpha = 0;
      // Opaque up to distance 6, half transparent up to 7, clear beyond. Pixel (3,3) gives 16 + 16
      // = 32 and is opaque, (2,3) gives 41 and is soft, (2,2) gives 50 and is clear. The outermost
      // pixels of the straight sides give 49, so they are soft too.
      if (d2 <= (radius - 1) * (radius - 1)) {
        alpha = 255;
      } else if (d2 <= radius * radius) {
        alpha = 128;
      }
      // Two stems four pixels wide, each nine pixels from its side of the 32, keep the letter
      // centred.
      const bool stem = (x >= 9 && x <= 12) || (x >= 19 && x <= 22);
      const bool bar = x >= 9 && x <= 22 && y >= 14 && y <= 17;
      const bool letter = y >= 8 && y <= 23 && (stem || bar);
      // Four bytes per pixel, row by row; the last pixel starts at (31 * 32 + 31) * 4 = 4092 and
      // so ends exactly at the array's 4096 bytes.
      const std::size_t i = static_cast<std::size_t>((y * n + x) * 4);
      px[i + 0] = letter ? 255 : 0x2b;
      px[i + 1] = letter ? 255 : 0x6c;
      px[i + 2] = letter ? 255 : 0xe0;
      px[i + 3] = alpha;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kIconBytes> kDefaultIcon = make_icon();

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// "scheme://host[:port]" of an absolute http(s) URL.
Result<std::string> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  const std::string text(url);
  // With flags 0 curl does not guess a scheme, so an address such as `localhost/app` without one
  // is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail("invalid development address `" + text + "`: not a URL");
  }
  // Gives an empty string for a part the URL lacks. The text is copied because curl allocates it
  // and it must go back through curl_free.
  const auto part = [&](CURLUPart which) -> std::string {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string value(out);
    curl_free(out);
    return value;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    return fail("invalid development address `" + text + "`: not an http(s) URL");
  }
  const std::string port = part(CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace

std::span<const std::uint8_t, kIconBytes> default_window_icon() { return kDefaultIcon; }

ContextSettings default_context_settings() {
  ContextSettings s;
  s.version = std::string(kAppVersion);
  s.dev_url = std::string(kBuildDevUrl);
  s.update_endpoint = std::string(kBuildUpdateEndpoint);
  s.update_pubkey = std::string(kBuildUpdatePubkey);
  s.development_build = kDevelopmentBuild;
  // A variable that is set but empty counts as not set, so it cannot blank out the build's value.
  if (auto v = env_get("HALVET_UPDATE_ENDPOINT"); v && !v->empty()) s.update_endpoint = *v;
  if (auto v = env_get("HALVET_UPDATE_PUBKEY"); v && !v->empty()) s.update_pubkey = *v;
  return s;
}

// One rule with the updater's: whatever it reads as a key configures it.
bool is_valid_update_pubkey(std::string_view pubkey) { return parse_minisign_public_key(pubkey).has_value(); }

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.title = "Halvet Desktop";
  w.url = "index.html";
  w.create_at_start = true;
  w.width = 1200;
  w.height = 720;
  w.min_size = shell::LogicalSize{980, 600};
  w.max_size = std::nullopt;
  // The window is created at start but not visible, so showing it is a separate step.
  w.visible = false;
  w.file_drop = true;
  w.title_bar_style = "overlay";
  w.link_previews = true;
  return w;
}

Result<ApplicationContext> build_application_context(shell::AssetStore assets, const ContextSettings& settings) {
  // The version is checked first, so its error is the one reported when the address is bad as
  // well.
  auto version = parse_semantic_version(settings.version);
  if (!version) return fail(std::move(version.error()));
  auto dev_origin = origin_of(settings.dev_url);
  if (!dev_origin) return fail(std::move(dev_origin.error()));

  ApplicationContext c;
  c.assets = assets;
  c.product.version = std::move(*version);

  ApplicationConfig& cfg = c.config;
  cfg.version = settings.version;
  cfg.windows = {main_window_config()};
  cfg.content_security_policy = std::string(kContentSecurityPolicy);
  // This policy is filed under the page's asset key; the general one above stays the policy for
  // pages without an entry.
  cfg.page_content_security_policies.emplace(kPreviewPageAssetKey, kPreviewPageContentSecurityPolicy);
  cfg.dev_url = settings.dev_url;
  cfg.dev_origin = std::move(*dev_origin);
  cfg.icon_files = {"icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.ico",   "icons/icon.icns",   "icons/icon.png"};
  cfg.plugins["deep-link"] = {{"desktop", {{"schemes", {"halvet-desktop"}}}}};
  // A brace list made up only of pairs headed by a string becomes a JSON object. A bare value
  // added among these pairs would turn the whole setting into an array.
  cfg.plugins["updater"] = {{"endpoints", {settings.update_endpoint}},
                            {"pubkey", settings.update_pubkey},
                            {"windows", {{"installMode", "passive"}}}};
  c.updater_configured = is_valid_update_pubkey(settings.update_pubkey);
  c.permissions = std::make_shared<GrantTableAuthority>();
  cfg.development_build = settings.development_build;
  return c;
}

shell::ShellContext ApplicationContext::shell_context() const {
  shell::ShellContext s;
  s.info.product_name = config.product_name;
  s.info.version = config.version;
  s.info.identifier = config.identifier;
  s.windows = config.windows;
  s.assets = assets;
  s.permissions = permissions;
  s.security.content_security_policy = config.content_security_policy;
  s.security.page_content_security_policies = config.page_content_security_policies;
  // The development origin is handed over only in a development build; in others the shell's field
  // keeps its default, although `config` still holds the parsed origin.
  if (config.development_build) s.security.dev_origin = config.dev_origin;
  s.services.credential_names.assign(kCredentialNames.begin(), kCredentialNames.end());
  // The shell gets sealing and opening as functions, so it needs no knowledge of how secrets are
  // protected.
  s.services.seal = [](std::string_view plain) { return protect_secret(plain); };
  s.services.open = [](std::string_view sealed) { return unprotect_secret(sealed); };
  return s;
}

}  // namespace halvet
