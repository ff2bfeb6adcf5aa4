/*
 * Drives HeadlessShell writing JSON lines to a temporary file. Events emitted before a job's start
 * reply are held back and printed after it, and run_until_done returns once the job's terminal
 * event has been written. A separate table pins which pairs of event name and payload count as
 * terminal.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "shell/logic/headless_shell.h"

using namespace stemcard;

namespace {
std::string read_all(std::FILE* f) {
  // The shell has already written through f, so reading starts again from the beginning.
  std::rewind(f);
  std::string s;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}
}  // namespace

TEST(HeadlessShell, ReplyFirstThenEventsUntilTheTerminalOne) {
  std::FILE* out = std::tmpfile();
  HeadlessShell shell(out);
  // A job's first event may come before the start command's reply is out: it waits.
  shell.emit("conversion_event", Json{{"type", "progress"}, {"percent", 1}});
  // An invalid event name is refused with false and writes nothing, as the expected output shows.
  EXPECT_FALSE(shell.emit("bad name!", nullptr));
  std::thread job([&] {
    // The reply is posted to the main loop that run_until_done drives. The expected output puts it
    // first, even though the progress event was emitted earlier from this thread.
    shell.post_main([&] {
      shell.expect_job_events(true);
      shell.print_reply(true, "null");
    });
    shell.emit("conversion_event", Json{{"type", "log"}, {"line", "x"}});
    shell.emit("conversion_event", Json{{"type", "complete"}});
  });
  // Must return for join to be reached; the complete event from the worker is the last line
  // expected.
  shell.run_until_done();
  job.join();
  EXPECT_EQ(read_all(out),
            "{\"ok\":true,\"value\":null}\n"
            "{\"event\":\"conversion_event\",\"payload\":{\"type\":\"progress\",\"percent\":1}}\n"
            "{\"event\":\"conversion_event\",\"payload\":{\"type\":\"log\",\"line\":\"x\"}}\n"
            "{\"event\":\"conversion_event\",\"payload\":{\"type\":\"complete\"}}\n");
  std::fclose(out);
}

TEST(HeadlessShell, TerminalEvents) {
  struct Case {
    const char* event;
    Json payload;
    bool terminal;
  } cases[] = {
      {"conversion_event", Json{{"type", "complete"}}, true},
      {"conversion_event", Json{{"type", "error"}, {"message", "x"}}, true},
      {"reverse_conversion_event", Json{{"type", "stopped"}}, true},
      {"reverse_conversion_event", Json{{"type", "progress"}}, false},
      {"show-about", Json{{"type", "complete"}}, false},
      {"conversion_event", nullptr, false},
  };
  // In these cases only a conversion event name with type complete, error or stopped is terminal.
  // The same payload under show-about, or a null payload, is not.
  for (const auto& c : cases) EXPECT_EQ(HeadlessShell::is_terminal_event(c.event, c.payload), c.terminal) << c.event;
}
