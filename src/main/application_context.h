#pragma once
// The program's built-in application context: identity, the main window, the security
// and plugin settings, the embedded pages, the default window icon and the grant table of
// the pages' shell operations. Start-up builds it once and hands its shell part to the
// shell.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/result.h"
#include "infra/semver.h"
#include "platform/shell/app.h"

namespace halvet {

struct ProductInfo {
  std::string name = "Halvet Desktop";
  SemanticVersion version;
  std::string authors = "Halvet";
  std::string description = "Halvet Desktop";
  std::string package_name = "halvet-desktop";
};

// Plugin name -> its settings.
using PluginSettings = std::map<std::string, nlohmann::json>;

struct ApplicationConfig {
  std::string product_name = "Halvet Desktop";
  std::string version;
  std::string identifier = "com.halvet.desktop";
  std::optional<std::string> executable_name;
  std::vector<shell::WindowConfig> windows;
  // Security: the policy sent with every page, and global interface injection (the bridge
  // defines the shell's object before page code runs).
  std::string content_security_policy;
  std::map<std::string, std::string, std::less<>> page_content_security_policies;
  bool global_interface_injection = true;
  // Build: the development server's address (kept as the parsed URL's origin) and the
  // front-end output folder.
  std::string dev_url;
  std::string dev_origin;
  std::string frontend_dist = "../dist";
  // A development build loads its pages from the development address, so the server also
  // accepts that origin.
  bool development_build = false;
  std::vector<std::string> icon_files;
  PluginSettings plugins;
};

// The settings a deployment chooses; the defaults are the build's.
struct ContextSettings {
  std::string version;
  std::string dev_url;
  std::string update_endpoint;
  std::string update_pubkey;
  bool development_build = false;
};

// The build's settings, with HALVET_UPDATE_ENDPOINT and HALVET_UPDATE_PUBKEY from the
// environment (the development .env among them) taking precedence when set.
ContextSettings default_context_settings();

inline constexpr std::size_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

// 32 x 32 8-bit RGBA, rows top to bottom.
std::span<const std::uint8_t, kIconBytes> default_window_icon();

// The policy every page is served with. Pictures come only from the program's own assets and
// data: or blob: addresses: a remote picture named by an answer or a page is fetched by the
// core on the user's click (fetch_remote_image_preview), never by the page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self' https: http://127.0.0.1:* http://localhost:*; worker-src 'self' blob:; "
    "frame-src 'self' blob: data: about:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The document preview page's policy: the main page's, except that a base element may name an
// HTTPS address, so a downloaded HTML page shown there resolves its relative links against
// where it came from. Its remote pictures stay unloaded; scripts stay limited to the
// program's own.
inline constexpr std::string_view kPreviewPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self' https: http://127.0.0.1:* http://localhost:*; worker-src 'self' blob:; "
    "frame-src 'self' blob: data: about:; object-src 'none'; base-uri https:; frame-ancestors 'none'";
inline constexpr std::string_view kPreviewPageAssetKey = "/document-preview.html";

// Credential names the pages' sealed store accepts.
inline constexpr std::array<std::string_view, 4> kCredentialNames = {
    "auth_access_token", "auth_access_key", "auth_refresh_token", "auth_lumetra_api_key"};

struct ApplicationContext {
  ApplicationConfig config;
  shell::AssetStore assets;
  std::span<const std::uint8_t, kIconBytes> default_icon = default_window_icon();
  ProductInfo product;
  std::shared_ptr<const shell::PermissionAuthority> permissions;
  // The updater has a valid signing key; without one it never installs anything.
  bool updater_configured = false;

  // What the shell reads of the context.
  shell::ShellContext shell_context() const;
};

// The main window's configuration.
shell::WindowConfig main_window_config();

// True when the updater reads `pubkey` as a minisign public key (parse_minisign_public_key):
// the Base64 of the key file as minisign writes it, the file's text, or the bare key line.
bool is_valid_update_pubkey(std::string_view pubkey);

// Builds the context. Fails on a version that is not a semantic version or a development
// address that is not a URL; an invalid update key leaves the updater not configured.
Result<ApplicationContext> build_application_context(shell::AssetStore assets, const ContextSettings& settings);

}  // namespace halvet
