#include "tools/user/user_tool.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "runtime/prefs.h"
#include "telemetry/telemetry.h"

namespace halvet {

namespace {

struct UserArgs {
  std::string mode;
  std::optional<std::string> name;

  static Result<UserArgs> from_json(const Json& value) {
    UserArgs a;
    JsonObjectReader in(value, "struct UserArgs");
    in.required("mode", a.mode).optional("name", a.name);
    return in.finish(std::move(a));
  }
};

// The account's user name, else its e-mail, else its mobile number.
std::string account_display_text(const AccountIdentity& identity) {
  if (identity.user_name) return *identity.user_name;
  if (identity.email) return *identity.email;
  return identity.mobile_number.value_or("");
}

Result<Json> get_user() {
  if (std::optional<AccountIdentity> identity = current_account_identity()) {
    const std::string display = account_display_text(*identity);
    return Json{{"name", display},
                {"email", identity->email ? Json(*identity->email) : Json(nullptr)},
                {"mobile_number", identity->mobile_number ? Json(*identity->mobile_number) : Json(nullptr)},
                {"message", "Identified as: " + display}};
  }
  Result<UserPreferences> prefs = load_user_preferences();
  if (!prefs) return fail(std::move(prefs.error()));
  if (prefs->user_name) {
    return Json{{"name", *prefs->user_name}, {"message", "User name is set to: " + *prefs->user_name}};
  }
  return Json{{"name", nullptr}, {"message", "No user name set yet"}};
}

Result<Json> set_user(const std::string& name) {
  // One load-change-save under the preferences lock, so a concurrent change of another
  // field is not lost; a config.json that does not load is left as it is.
  Status saved = update_user_preferences([&](UserPreferences& prefs) {
    prefs.user_name = name;
    return ok();
  });
  if (!saved) return fail(std::move(saved.error()));
  return Json{{"success", true}, {"message", "User name saved as: " + name}};
}

}  // namespace

Result<Json> run_user_tool(const Json& arguments) {
  Result<UserArgs> args = read_json<UserArgs>(arguments);
  if (!args) return fail(std::move(args.error()));
  if (args->mode == "get") return get_user();
  if (args->mode == "set") {
    if (!args->name) return fail("name is required for set mode");
    return set_user(*args->name);
  }
  return fail("Unknown user mode: " + args->mode);
}

}  // namespace halvet
