/*
 * Filters what a page reports about its usage against a fixed table. The event name is looked up
 * by exact match, and then the table's property list, not the page's object, drives the copying,
 * so an unlisted key is never even looked at. Each listed value must also pass the shape check
 * before it is copied. A new event or property therefore has to be entered here before it can get
 * through.
 */
#include "telemetry/ui_events.h"

#include <algorithm>
#include <array>
#include <span>

namespace halvet {

namespace {

using S = UiPropertyShape;

// The sizes of these arrays are written by hand: one too small does not compile, while one too
// large adds a blank entry.
constexpr std::array<UiEventProperty, 1> kPageView{{{"page_name", S::code}}};
constexpr std::array<UiEventProperty, 1> kSetApiKey{{{"action", S::code}}};
// feedback_text is the one property in these tables whose wording and length are not limited here.
constexpr std::array<UiEventProperty, 2> kFeedback{{{"feedback_text", S::free_text}, {"ui_language", S::code}}};
// Shared by the seven share events. No property is mandatory, so an event may carry just the ones
// that apply to it.
constexpr std::array<UiEventProperty, 8> kShare{{{"share_type", S::code},
                                                 {"status", S::code},
                                                 {"source_surface", S::code},
                                                 {"skill_name", S::code},
                                                 {"skill_author", S::code},
                                                 {"passcode_required", S::boolean},
                                                 {"expires_days", S::number_or_null},
                                                 {"failure_stage", S::code}}};
constexpr std::array<UiEventProperty, 10> kSkillImport{{{"import_source", S::code},
                                                        {"status", S::code},
                                                        {"failure_stage", S::code},
                                                        {"skill_name", S::code},
                                                        {"skill_author", S::code},
                                                        {"package_format", S::code},
                                                        {"conflict_count", S::number},
                                                        {"blocking_conflict_count", S::number},
                                                        {"replace_existing", S::boolean},
                                                        {"runtime_sync_status", S::code}}};
constexpr std::array<UiEventProperty, 6> kSkillExport{{{"skill_name", S::code},
                                                       {"skill_author", S::code},
                                                       {"export_mode", S::code},
                                                       {"status", S::code},
                                                       {"package_format", S::code},
                                                       {"failure_stage", S::code}}};

// The span only points at one of the arrays above, which is possible because they live as long as
// the program.
struct UiEvent {
  std::string_view name;
  std::span<const UiEventProperty> properties;
};

// The events the pages send (their call sites under frontend/src), with their properties.
// A session_id is taken out before this table is read and tracked as its hash.
constexpr std::array<UiEvent, 16> kUiEvents{{
    {"ui.page_view", kPageView},
    {"user.set_apikey", kSetApiKey},
    {"app.feedback", kFeedback},
    {"share.generated", kShare},
    {"share.copied", kShare},
    {"share.qr_viewed", kShare},
    {"share.opened", kShare},
    {"share.updated", kShare},
    {"share.canceled", kShare},
    {"share.deleted", kShare},
    {"skill.import.started", kSkillImport},
    {"skill.import.previewed", kSkillImport},
    {"skill.import.completed", kSkillImport},
    {"skill.import.failed", kSkillImport},
    {"skill.export.completed", kSkillExport},
    {"skill.export.failed", kSkillExport},
}};

// The length is counted in bytes, which equals characters because only ASCII passes. "v1.2-beta"
// is accepted; "My Skill" fails on its capitals and the space, and an empty text fails too.
bool is_code_text(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

bool has_shape(const Json& value, UiPropertyShape shape) {
  switch (shape) {
    // The type test must come first, as get_ref throws on a value that is not a string.
    case S::code: return value.is_string() && is_code_text(value.get_ref<const std::string&>());
    case S::number: return value.is_number();
    case S::boolean: return value.is_boolean();
    case S::number_or_null: return value.is_number() || value.is_null();
    case S::free_text: return value.is_string();
  }
  return false;
}

}  // namespace

// No result means the event is not listed, while an empty object means it is listed but nothing in
// its properties could be kept. For "share.copied" with status "ok", expires_days "7" and an extra
// key, only status remains: the days are a text, not a number.
std::optional<Json> allowed_ui_event_properties(std::string_view event_name, const Json& properties) {
  const auto event = std::ranges::find(kUiEvents, event_name, &UiEvent::name);
  if (event == kUiEvents.end()) return std::nullopt;
  Json kept = Json::object();
  if (!properties.is_object()) return kept;
  for (const UiEventProperty& property : event->properties) {
    const Json* value = json_member(properties, property.name);
    if (value && has_shape(*value, property.shape)) kept[std::string(property.name)] = *value;
  }
  return kept;
}

}  // namespace halvet
