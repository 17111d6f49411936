// The Secret Service through libsecret-1, resolved with dlopen: the program links neither
// libsecret nor GLib, and only the header's types are used here. This unit is compiled on
// its own (GLib's macros stay out of the merged units).
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <sodium.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/keyring.h"

namespace halvet {
namespace {

constexpr const char* kSecretLibraryName = "libsecret-1.so.0";
constexpr const char* kKeyItemLabel = "Halvet Desktop secret key";
constexpr const char* kKeyAttribute = "purpose";
constexpr const char* kKeyAttributeValue = "secret-box-key";

const SecretSchema kKeySchema = {
    "com.halvet.desktop.SecretKey",
    SECRET_SCHEMA_NONE,
    {{kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// The few entry points used, found once; `error` says why the library cannot be used.
struct SecretLibrary {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  decltype(&g_cancellable_new) new_cancellable = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  std::string error;
};

template <class F>
bool find_secret_symbol(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot && error.empty()) error = std::string("keyring library ") + kSecretLibraryName + " lacks " + name;
  return slot != nullptr;
}

// Why no session bus can be found, when GLib could find none either: no bus address
// variable, no "bus" socket in the user's runtime folder and no X display to autolaunch one
// under. libsecret can then only fail, so neither it nor GLib is loaded. Whenever one of them
// may lead to a bus (the runtime folder unnamed among them), libsecret is asked.
std::optional<std::string> no_session_bus() {
  const auto set = [](const char* name) {
    const std::optional<std::string> value = env_get(name);
    return value && !value->empty();
  };
  if (set("DBUS_SESSION_BUS_ADDRESS") || set("DBUS_STARTER_ADDRESS") || set("DISPLAY")) return std::nullopt;
  const std::optional<std::string> runtime = env_get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  struct stat info {};
  if (::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return std::nullopt;
  return std::string("Secret Service keyring: no session bus (no DBUS_SESSION_BUS_ADDRESS, no DISPLAY and no "
                     "bus socket in XDG_RUNTIME_DIR)");
}

const SecretLibrary& secret_library() {
  static const SecretLibrary library = [] {
    SecretLibrary lib;
    // Kept loaded for the life of the process: GLib cannot be unloaded safely.
    void* handle = ::dlopen(kSecretLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      lib.error = std::string("keyring library ") + kSecretLibraryName + " cannot be loaded: " + (why ? why : "unknown");
      return lib;
    }
    // dlsym on the handle also searches its dependencies, GLib and GIO among them.
    find_secret_symbol(handle, "secret_password_lookup_sync", lib.lookup, lib.error);
    find_secret_symbol(handle, "secret_password_store_sync", lib.store, lib.error);
    find_secret_symbol(handle, "secret_password_free", lib.free_password, lib.error);
    find_secret_symbol(handle, "g_error_free", lib.free_error, lib.error);
    find_secret_symbol(handle, "g_cancellable_new", lib.new_cancellable, lib.error);
    find_secret_symbol(handle, "g_cancellable_cancel", lib.cancel, lib.error);
    find_secret_symbol(handle, "g_object_unref", lib.unref, lib.error);
    return lib;
  }();
  return library;
}

// A GCancellable that `stop` cancels, released with the call.
class StopCancellable {
 public:
  StopCancellable(const SecretLibrary& lib, std::stop_token stop) : lib_(lib), cancellable_(lib.new_cancellable()) {
    on_stop_.emplace(std::move(stop), std::function<void()>([this] { lib_.cancel(cancellable_); }));
  }
  ~StopCancellable() {
    on_stop_.reset();  // no cancel can run once the object is gone
    lib_.unref(cancellable_);
  }
  StopCancellable(const StopCancellable&) = delete;
  StopCancellable& operator=(const StopCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  const SecretLibrary& lib_;
  GCancellable* cancellable_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

std::string take_secret_error(const SecretLibrary& lib, GError* error, std::string_view what) {
  std::string text = "Secret Service keyring: " + std::string(what);
  if (error) {
    if (error->message) text += std::string(": ") + error->message;
    lib.free_error(error);
  }
  return text;
}

class SecretServiceKeyring final : public Keyring {
 public:
  KeyringAnswer lookup(std::stop_token stop) override {
    if (auto why = no_session_bus()) return {KeyringState::unreachable, {}, std::move(*why)};
    const SecretLibrary& lib = secret_library();
    if (!lib.error.empty()) return {KeyringState::unreachable, {}, lib.error};
    StopCancellable cancellable(lib, std::move(stop));
    GError* error = nullptr;
    gchar* text = lib.lookup(&kKeySchema, cancellable.get(), &error, kKeyAttribute, kKeyAttributeValue, nullptr);
    if (error) {
      if (text) lib.free_password(text);
      return {KeyringState::unreachable, {}, take_secret_error(lib, error, "lookup failed")};
    }
    if (!text) return {KeyringState::absent, {}, {}};
    auto bytes = base64_decode(text);
    lib.free_password(text);  // wipes the text before freeing it
    if (!bytes) return {KeyringState::present, {}, {}};  // not a key; the caller refuses it by its size
    return {KeyringState::present, std::move(*bytes), {}};
  }

  Status create(std::string_view key, std::stop_token stop) override {
    if (auto why = no_session_bus()) return fail(std::move(*why));
    const SecretLibrary& lib = secret_library();
    if (!lib.error.empty()) return fail(lib.error);
    StopCancellable cancellable(lib, std::move(stop));
    std::string text = base64_encode(key);
    GError* error = nullptr;
    const gboolean stored = lib.store(&kKeySchema, SECRET_COLLECTION_DEFAULT, kKeyItemLabel, text.c_str(),
                                      cancellable.get(), &error, kKeyAttribute, kKeyAttributeValue, nullptr);
    sodium_memzero(text.data(), text.size());
    if (!stored || error) return fail(take_secret_error(lib, error, "storing the key failed"));
    return ok();
  }
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace halvet
