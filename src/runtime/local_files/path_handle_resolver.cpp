#include "runtime/local_files/path_handle_resolver.h"

#include <system_error>

#include "infra/hook_slot.h"
#include "infra/path_util.h"
#include "runtime/local_files/handle_reference.h"

namespace halvet {

namespace {

HookSlot<PathHandleResolver> g_resolver;

std::string intent_name(FsPathIntent intent) { return intent == FsPathIntent::read ? "read" : "write"; }

std::string handle_error_object(std::string_view code, std::string_view handle, FsPathIntent intent,
                                std::string message, std::string_view hint) {
  Json object = {
      {"error", code},
      {"error_code", code},
      {"hint", hint},
      {"message", std::move(message)},
      {"requested_handle", handle},
      {"requested_intent", intent_name(intent)},
      {"retryable", false},
      {"suggested_read_ref", nullptr},
      {"suggested_write_ref", nullptr},
  };
  return to_json_text(object);
}

bool components_prefix(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing separator
    while (t != target.end() && t->empty()) ++t;
    if (t == target.end() || *r != *t) return false;
    ++t;
  }
  return true;
}

}  // namespace

Result<bool> path_within_root(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return fail(ec.message());
  auto canonical_target = canonicalize_lenient(target.string());
  if (!canonical_target) return fail(canonical_target.error());
  return components_prefix(canonical_root, std::filesystem::path(*canonical_target));
}

Result<std::filesystem::path> resolve_path_handle_builtin(const LiveSessionRuntime& runtime, std::string_view text,
                                                          FsPathIntent intent) {
  auto ref = parse_handle_reference(text);
  if (!ref) return fail(ref.error());
  const std::string root_name(ref->root);

  std::filesystem::path base;
  if (is_session_handle_root(ref->root)) {
    base = clone_workspace_root(runtime);
  } else {
    const auto found = runtime.path_handles.find(root_name);
    if (found == runtime.path_handles.end()) {
      return fail(handle_error_object("PATH_HANDLE_NOT_FOUND", root_name, intent,
                                      "handle '" + root_name + "' is not registered for current turn/session",
                                      "Only handles explicitly listed in path_handles are valid."));
    }
    const bool allowed = intent == FsPathIntent::read ? found->second.readable : found->second.writable;
    if (!allowed) {
      return fail(handle_error_object("PATH_HANDLE_INTENT_MISMATCH", root_name, intent,
                                      "handle '" + root_name + "' does not permit " + intent_name(intent),
                                      "Use the handle only for intents explicitly permitted by its published contract."));
    }
    base = found->second.resolved_path;
  }

  std::filesystem::path target = base;
  std::error_code ec;
  if (ref->suffix) {
    if (std::filesystem::is_regular_file(base, ec)) {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: handle '" + root_name + "' points to file and cannot take suffix '" +
                  std::string(*ref->suffix) + "'");
    }
    auto relative = normalize_handle_suffix(*ref->suffix);
    if (!relative) return fail(relative.error());
    if (!relative->empty()) target = base / *relative;
  }

  if (std::filesystem::is_directory(base, ec) && base.is_absolute()) {
    auto inside = path_within_root(base, target);
    if (!inside) return fail(inside.error());
    if (!*inside) {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: resolved " + intent_name(intent) + " path '" + target.string() +
                  "' escapes handle root '" + base.string() + "' for '" + root_name + "'");
    }
  }
  return target;
}

Result<std::filesystem::path> resolve_path_handle(const LiveSessionRuntime& runtime, std::string_view text,
                                                  FsPathIntent intent) {
  const PathHandleResolver resolver = g_resolver.get();
  return resolver ? resolver(runtime, text, intent) : resolve_path_handle_builtin(runtime, text, intent);
}

void set_path_handle_resolver(PathHandleResolver resolver) {
  g_resolver.set(std::move(resolver));
}

}  // namespace halvet
