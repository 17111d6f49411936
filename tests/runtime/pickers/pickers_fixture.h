/*
 * Supplies the scripted dialog and the test base shared by the picker and mount tests. SetUp
 * registers a callback that stores the request and then turns the current answer into a result. An
 * answer stays in force until the test sets another, and the first one is a cancel. The callback
 * points at the fixture object, so TearDown has to remove it before that object is destroyed.
 */
#pragma once
// A private HOME (data under <home>/.local/share) with a support-profile log, and a fake
// dialog that records each request and gives the answer set by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/logger.h"
#include "platform/desktop.h"
#include "runtime/prefs.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {

// What the fake dialog does next.
class FakeAnswer {
 public:
  static FakeAnswer paths(std::vector<std::filesystem::path> list) {
    return FakeAnswer(Kind::paths, std::move(list), {});
  }
  static FakeAnswer cancel() { return FakeAnswer(Kind::cancel, {}, {}); }
  // The dialog ends without delivering anything.
  static FakeAnswer vanish() { return FakeAnswer(Kind::vanish, {}, {}); }
  static FakeAnswer error(std::string text) { return FakeAnswer(Kind::error, {}, std::move(text)); }

  // A cancel is a success with an empty optional, and an error is a failed result. The method
  // leaves the answer unchanged, so several dialogs can get the same one.
  Result<std::optional<std::vector<std::filesystem::path>>> give() const {
    switch (kind_) {
      case Kind::paths: return std::optional<std::vector<std::filesystem::path>>(list_);
      case Kind::cancel: return std::optional<std::vector<std::filesystem::path>>();
      // The exception stands for a lost reply; the pickers report it as "closed unexpectedly".
      case Kind::vanish: throw std::runtime_error("dialog dropped its reply");
      // Leaves the switch for the failure below, which is the only way to reach it.
      case Kind::error: break;
    }
    return fail(text_);
  }

 private:
  enum class Kind { paths, cancel, vanish, error };
  FakeAnswer(Kind kind, std::vector<std::filesystem::path> list, std::string text)
      : kind_(kind), list_(std::move(list)), text_(std::move(text)) {}
  Kind kind_;
  std::vector<std::filesystem::path> list_;
  std::string text_;
};

class PickersFixture : public testing::IsolatedHomeTest {
 protected:
  // The support profile keeps INFO lines, which tests look for in the log.
  PickersFixture() : IsolatedHomeTest({.log_profile = "support"}) {}
  void SetUp() override {
    platform::set_dialog_backend([this](const platform::DialogRequest& request) {
      // Stored before answering, so a request is on record even when the answer throws.
      requests_.push_back(request);
      return next_.give();
    });
  }
  void TearDown() override { platform::set_dialog_backend(nullptr); }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_path() const { return home_.config_file(); }
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(config_path().parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // when this returns.
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  std::string log_text() const { return home_.log_text(); }
  // A folder under <home>/picks.
  std::filesystem::path make_dir(const std::string& name) const {
    const auto dir = home() / "picks" / name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  void answer(FakeAnswer next) { next_ = std::move(next); }
  // Lets a test write a braced list of paths for the common case.
  void answer(std::vector<std::filesystem::path> list) { next_ = FakeAnswer::paths(std::move(list)); }
  const std::vector<platform::DialogRequest>& requests() const { return requests_; }
  // last_chat_attachment_dir as the preferences load it.
  std::optional<std::string> remembered() const {
    // A config that cannot be loaded gives the same empty value as one without a remembered
    // folder.
    auto prefs = load_user_preferences();
    return prefs ? prefs->last_chat_attachment_dir : std::nullopt;
  }

 private:
  FakeAnswer next_ = FakeAnswer::cancel();
  std::vector<platform::DialogRequest> requests_;
};

}  // namespace halvet
