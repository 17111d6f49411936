#include "runtime/session/script_provenance.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {

bool is_trusted_script_provenance_kind(ScriptProvenanceKind kind) {
  return kind == ScriptProvenanceKind::official_skill_source || kind == ScriptProvenanceKind::agent_authored;
}

Result<SessionScriptProvenanceRecord> SessionScriptProvenanceRecord::from_json(const Json& value) {
  SessionScriptProvenanceRecord r;
  JsonObjectReader in(value, "struct SessionScriptProvenanceRecord", JsonRecordOptions{.positional = true});
  in.required("path", r.path)
      .required("kind", r.kind)
      .required("content_sha256", r.content_sha256)
      .required("updated_at", r.updated_at)
      .optional("derived_from", r.derived_from)
      .optional("source_handle_kind", r.source_handle_kind);
  if (const Json* flag = in.find("has_untrusted_origin"); flag != nullptr && flag->is_null()) {
    in.required("has_untrusted_origin", r.has_untrusted_origin);  // null is not a flag
  } else {
    in.optional("has_untrusted_origin", r.has_untrusted_origin, false);
  }
  return in.finish(std::move(r));
}

OrderedJson SessionScriptProvenanceRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["kind"] = std::string(json_enum_name(kind));
  out["content_sha256"] = content_sha256;
  out["updated_at"] = updated_at;
  out["derived_from"] = derived_from ? OrderedJson(*derived_from) : OrderedJson(nullptr);
  out["source_handle_kind"] =
      source_handle_kind ? OrderedJson(std::string(json_enum_name(*source_handle_kind))) : OrderedJson(nullptr);
  out["has_untrusted_origin"] = has_untrusted_origin;
  return out;
}

std::vector<SessionScriptProvenanceRecord> normalize_script_provenance(
    std::vector<SessionScriptProvenanceRecord> records) {
  std::map<std::string, SessionScriptProvenanceRecord> by_path;  // sorted bytewise
  for (SessionScriptProvenanceRecord& r : records) {
    r.path = std::string(trim(r.path));
    if (r.path.empty()) continue;
    r.content_sha256 = std::string(trim(r.content_sha256));
    if (r.content_sha256.empty()) continue;
    if (r.derived_from) {
      r.derived_from = std::string(trim(*r.derived_from));
      if (r.derived_from->empty()) r.derived_from.reset();
    }
    if (!is_trusted_script_provenance_kind(r.kind)) r.has_untrusted_origin = true;
    auto it = by_path.find(r.path);
    if (it == by_path.end()) {
      std::string key = r.path;
      by_path.emplace(std::move(key), std::move(r));
    } else if (it->second.updated_at <= r.updated_at) {
      it->second = std::move(r);
    }
  }
  std::vector<SessionScriptProvenanceRecord> out;
  out.reserve(by_path.size());
  for (auto& [path, record] : by_path) out.push_back(std::move(record));
  return out;
}

}  // namespace halvet
