#pragma once
// A shell for tests that records every event, and commands through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "shell/api.h"
#include "util/json.h"

namespace stemcard::testing {

// Records every event in order; `on_event` runs on the emitting thread before the event is
// stored. The resource folder and the window answer what the test sets.
class FakeShell : public ShellApi {
 public:
  std::optional<std::filesystem::path> resources;
  // The reason given while `resources` is unset.
  std::string no_resources = "no resource folder in tests";
  bool window_open = false;
  std::function<void(const std::string&, const Json&)> on_event;

  bool emit(std::string_view event, const Json& payload) override {
    if (on_event) on_event(std::string(event), payload);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
    return true;
  }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override {
    if (resources) return {*resources, {}};
    return {std::nullopt, no_resources};
  }
  bool has_window(std::string_view) override { return window_open; }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Payloads of the events named `event`, in order.
  std::vector<Json> payloads_of(std::string_view event) const {
    std::vector<Json> out;
    for (auto& [name, p] : events())
      if (name == event) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // The first payload of `event` that `match` accepts, waiting for it up to `timeout`.
  std::optional<Json> wait_for(std::string_view event, const std::function<bool(const Json&)>& match,
                               std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& [name, p] : events_)
        if (name == event && match(p)) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A reply the test waits for.
struct PromiseReply : ReplyHandle {
  std::promise<std::pair<bool, std::string>> promise;
  void reply(bool ok, std::string text) override { promise.set_value({ok, std::move(text)}); }
};

// Runs a command through the dispatcher from the main window; {ok, reply text}. The
// process's AppState must be registered.
inline std::pair<bool, std::string> dispatch(ShellApi& shell, const std::string& name, const Json& args) {
  auto r = std::make_shared<PromiseReply>();
  auto fut = r->promise.get_future();
  EXPECT_TRUE(dispatch_command(CommandRequest{name, args, r, "main"}, &shell)) << name;
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
  return fut.get();
}

}  // namespace stemcard::testing
