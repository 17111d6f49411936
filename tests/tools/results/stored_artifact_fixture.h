#pragma once
// Hand-written artifact folders for the tests of reading stored tool results: a session in a
// temporary folder, manifests written as JSON objects and stored files of any content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "support/test_support.h"

namespace halvet::testing {

class StoredArtifactTest : public ::testing::Test {
 protected:
  TempDir dir;
  LiveSessionRuntime session;

  void SetUp() override {
    session.folder = std::filesystem::canonical(dir.path()) / "session";
    std::filesystem::create_directories(session.folder / "tool_results");
  }

  // A manifest with the required members, the raw result in wire_result.json and
  // `changes` merged over it (a null member is removed).
  static nlohmann::json manifest_for(const std::string& ref, const nlohmann::json& changes = nlohmann::json::object()) {
    nlohmann::json m = {{"schema_version", 6},
                        {"artifact_ref", ref},
                        {"request_id", "r"},
                        {"step", 1},
                        {"tool_call_id", "c"},
                        {"tool_name", "files"},
                        {"tool_provider", "builtin"},
                        {"status", "completed"},
                        {"is_error", false},
                        {"created_at", "2026-12-18T02:00:00+00:00"},
                        {"wire_result_path", "wire_result.json"},
                        {"citation_units_path", "citation_units.json"},
                        {"metric_units_path", "metric_units.json"},
                        {"wire_result_bytes", 0},
                        {"primary_payload_present", false},
                        {"json_pointer_supported", true},
                        {"preferred_read_quality", "exact_structured"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it->is_null()) {
        m.erase(it.key());
      } else {
        m[it.key()] = *it;
      }
    }
    return m;
  }

  // Writes tool_results/<ref>/ with the manifest and the files given by name and text.
  std::filesystem::path store(const std::string& ref, const nlohmann::json& manifest,
                              const std::map<std::string, std::string>& files) {
    const std::filesystem::path folder = session.folder / "tool_results" / ref;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "manifest.json") << manifest.dump(2);
    for (const auto& [name, text] : files) std::ofstream(folder / name) << text;
    return folder;
  }

  // A wire result only.
  std::filesystem::path store_wire(const std::string& ref, const nlohmann::json& wire,
                                   const nlohmann::json& changes = nlohmann::json::object()) {
    return store(ref, manifest_for(ref, changes), {{"wire_result.json", wire.dump(2)}});
  }

  // A stored primary payload of `kind` besides the wire result.
  std::filesystem::path store_primary(const std::string& ref, const nlohmann::json& primary, const std::string& kind,
                                      const nlohmann::json& changes = nlohmann::json::object()) {
    nlohmann::json m = manifest_for(ref, {{"primary_payload_path", "primary_payload.json"},
                                          {"primary_payload_present", true},
                                          {"primary_payload_kind", kind},
                                          {"preferred_read_source", "primary_payload"}});
    for (auto it = changes.begin(); it != changes.end(); ++it) m[it.key()] = *it;
    return store(ref, m, {{"wire_result.json", R"({"structuredContent": "wrapped"})"},
                          {"primary_payload.json", primary.dump(2)}});
  }
};

}  // namespace halvet::testing
