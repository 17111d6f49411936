#pragma once
// What the long-term memory tests share: a private home with memory switched on and the
// embedding role on a loopback embeddings server, chat.md files written as the session
// store writes them, and direct looks into the database.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/semantic_memory/memory_db.h"
#include "infra/files.h"
#include "infra/sqlite.h"
#include "runtime/prefs.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"

namespace halvet::testing {

// A chat.md: header, then one "## [USER]" / "## [ASSISTANT]" pair per exchange.
inline std::string memory_chat_md(const std::string& title, const std::vector<std::pair<std::string, std::string>>& exchanges,
                                  const std::string& updated = "2026-03-01T10:00:00+00:00") {
  std::string text = "# " + title + "\n\nSession ID: x\nCreated: 2026-03-01T09:00:00+00:00\nLast Updated: " + updated +
                     "\n\n---\n\n";
  for (const auto& [user, assistant] : exchanges) {
    text += "## [USER]\n" + user + "\n\n## [ASSISTANT]\n" + assistant + "\n\n";
  }
  return text;
}

// A reply long enough (at least 40 characters) to make a fragment.
inline std::string memory_reply(const std::string& topic) {
  return "The answer about " + topic + " is written out in full here.";
}

// Every request's input texts get one vector each (dimension 4), from a text's length, so
// that equal texts get equal vectors. `drop` vectors are left out of every reply.
inline ModelHandler memory_embeddings_handler(std::atomic<int>* drop = nullptr,
                                              std::function<void()> before_reply = {}) {
  return [drop, before_reply](const ModelRequest& request) -> std::optional<StreamScript> {
    if (request.path != "/v1/embeddings") return std::nullopt;
    if (before_reply) before_reply();
    const nlohmann::json input = request.json().at("input");
    nlohmann::json vectors = nlohmann::json::array();
    const std::size_t keep = input.size() - std::min<std::size_t>(input.size(), drop ? drop->load() : 0);
    for (std::size_t i = 0; i < keep; ++i) {
      const double n = static_cast<double>(input[i].get<std::string>().size() % 13) + 1.0;
      vectors.push_back({n, 1.0, 0.5, 0.25});
    }
    return json_script(200, openai_embeddings_body(vectors));
  };
}

// The number of texts each embeddings request carried.
inline std::vector<std::size_t> embedding_batch_sizes(const FakeModelServer& server) {
  std::vector<std::size_t> sizes;
  for (const ModelRequest& request : server.requests())
    if (request.path == "/v1/embeddings") sizes.push_back(request.json().at("input").size());
  return sizes;
}

// Memory switched on in config.json, the embedding role on `server`.
inline void memory_prefs_on(const FakeModelServer& server, bool enabled = true) {
  ASSERT_TRUE(save_custom_llm_endpoint_pref(CustomLlmEndpoint{server.url("/v1"), "chat-m", "mm-m", "embed-m"}, "k-1"));
  ASSERT_TRUE(update_user_preferences([enabled](UserPreferences& prefs) -> Status {
    prefs.semantic_memory_enabled = enabled;
    return ok();
  }));
}

inline sqlite::Database memory_db_or_die() {
  auto db = open_session_memory_db();
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

inline std::int64_t memory_rows(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->step().value_or(false)) throw std::runtime_error("query failed: " + sql);
  return statement->column_int(0).value();
}

// A session folder under the app data root's sessions folder with its chat.md.
inline std::filesystem::path write_memory_session(const IsolatedHome& home, const std::string& id,
                                                  const std::string& chat) {
  const std::filesystem::path folder = home.app_data() / "sessions" / id;
  std::filesystem::create_directories(folder);
  if (!write_file_atomic(folder / "chat.md", chat)) throw std::runtime_error("chat.md not written");
  return folder;
}

}  // namespace halvet::testing
