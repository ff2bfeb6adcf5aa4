/*
 * Implements a windowless shell that writes each reply and each event as one JSON line to an
 * output stream. Events emitted before the reply are held back, so the reply line is written
 * first. emit and print_reply share the held events and the replied and terminal flags under one
 * mutex, and both wake run_until_done. run_until_done runs posted work on its own thread until the
 * reply is printed and, when job events are expected, a terminal event has been emitted.
 */
#include "shell/logic/headless_shell.h"

#include <unistd.h>

#include <climits>

#include "shell/logic/ipc.h"

namespace stemcard {

bool HeadlessShell::is_terminal_event(std::string_view event, const Json& payload) {
  if (event != "conversion_event" && event != "reverse_conversion_event") return false;
  if (!payload.is_object()) return false;
  auto it = payload.find("type");
  if (it == payload.end() || !it->is_string()) return false;
  const std::string& t = it->get_ref<const std::string&>();
  return t == "complete" || t == "error" || t == "stopped";
}

void HeadlessShell::write_line(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

bool HeadlessShell::emit(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return false;
  Json line = Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  std::string text = dump_json(line);
  // Computed before the lock is taken. An event that is held back still counts as terminal, so
  // run_until_done can stop once print_reply flushes it.
  bool terminal = is_terminal_event(event, payload);
  std::lock_guard lock(mu_);
  if (replied_)
    write_line(text);
  else
    held_events_.push_back(std::move(text));
  if (terminal) terminal_seen_ = true;
  cv_.notify_all();
  return true;
}

void HeadlessShell::post_main(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

ShellApi::PathResult HeadlessShell::resource_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {std::nullopt, "cannot resolve the executable's folder"};
  buf[n] = 0;
  return {std::filesystem::path(buf).parent_path(), {}};
}

void HeadlessShell::print_reply(bool ok, const std::string& json_text) {
  std::lock_guard lock(mu_);
  write_line(reply_envelope(ok, json_text));
  replied_ = true;
  for (const auto& e : held_events_) write_line(e);
  held_events_.clear();
  cv_.notify_all();
}

void HeadlessShell::run_until_done() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // The lock is released while the work runs, so that work can call emit or post_main, which
      // take the same mutex, without deadlocking.
      fn();
      lock.lock();
      continue;
    }
    if (replied_ && (!wait_for_terminal_ || terminal_seen_)) return;
    cv_.wait(lock);
  }
}

}  // namespace stemcard
