#pragma once
// A ShellApi without windows: the headless command runner's. Events are written as JSON
// lines; posted work runs on the thread that calls run_until_done().
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "shell/api.h"

namespace stemcard {

class HeadlessShell : public ShellApi {
 public:
  explicit HeadlessShell(std::FILE* out = stdout) : out_(out) {}

  bool emit(std::string_view event, const Json& payload) override;
  void post_main(std::function<void()> fn) override;
  PathResult resource_dir() override;
  bool has_window(std::string_view) override { return false; }

  // Prints the reply line ({"ok":…}) and then every event held back until now.
  void print_reply(bool ok, const std::string& json_text);
  // Whether to keep running after the reply: until a job's terminal event.
  void expect_job_events(bool wait) { wait_for_terminal_ = wait; }
  // Runs posted work until the reply is printed and (when waiting) a terminal event is out.
  void run_until_done();

  // A "complete", "error" or "stopped" payload of a conversion job's event.
  static bool is_terminal_event(std::string_view event, const Json& payload);

 private:
  void write_line(const std::string& line);  // caller holds mu_

  std::FILE* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::string> held_events_;
  bool replied_ = false;
  bool terminal_seen_ = false;
  bool wait_for_terminal_ = false;
};

}  // namespace stemcard
