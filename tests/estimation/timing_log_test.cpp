/*
 * Tests for append_timing_record, which adds one JSON line per timing record to
 * conversion_timings.jsonl in the directory it is given. Each test gets a fresh temporary
 * directory from the fixture, seeds the log with write, appends a record built by record, and
 * inspects the file with read. The cases cover the exact line format, the cap at the newest 5000
 * lines, line-end handling, replacement of content that cannot be kept as a log, and a missing
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "estimation/timing_log.h"
#include "support/child.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;

class TimingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "timing-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with unique characters and creates the directory,
    // so each test starts with no log at all.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read() {
    std::ifstream in(dir_ / "conversion_timings.jsonl", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& s) { std::ofstream(dir_ / "conversion_timings.jsonl", std::ios::binary) << s; }
  fs::path dir_;
};

// bytes, elapsed_ms and mbps agree: 1048576 bytes in 0.25 s is 4 MiB per second.
TimingRecord record(std::string run_id) {
  TimingRecord r;
  r.ts = "2026-01-02T03:04:05Z";
  r.run_id = std::move(run_id);
  r.direction = "reverse";
  r.phase = "write_takes";
  r.bytes = 1048576;
  r.elapsed_ms = 250;
  r.mbps = 4.0;
  r.os = "linux";
  r.cpu_count = 8;
  r.ram_gb = 15.5;
  return r;
}

TEST_F(TimingLog, WritesOneCompactLineWithKeysInOrder) {
  append_timing_record(dir_, record("1A2B3C4D"));
  // Keys come in the record's field order with no spaces, and a whole-valued double keeps its
  // decimal point, as 4.0 shows.
  EXPECT_EQ(read(),
            R"({"ts":"2026-01-02T03:04:05Z","run_id":"1A2B3C4D","direction":"reverse","phase":"write_takes",)"
            R"("bytes":1048576,"elapsed_ms":250,"mbps":4.0,"os":"linux","cpu_count":8,"ram_gb":15.5})"
            "\n");
}

TEST_F(TimingLog, KeepsTheNewest5000Lines) {
  std::string old;
  // 5000 seeded lines plus the appended one make 5001, one more than is kept, so the oldest line,
  // line0, must be dropped.
  for (int i = 0; i < 5000; ++i) old += "line" + std::to_string(i) + "\n";
  write(old);
  append_timing_record(dir_, record("new"));
  std::string text = read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
  EXPECT_EQ(text.rfind("line1\n", 0), 0u);  // the first line went
  EXPECT_NE(text.find("\"run_id\":\"new\""), std::string::npos);
}

TEST_F(TimingLog, NormalisesLineEndsAndKeepsEmptyLines) {
  // CRLF pairs become LF, the empty second line survives, and the unterminated b gets its line
  // feed before the new record follows.
  write("a\r\n\r\nb");
  append_timing_record(dir_, record("x"));
  std::string text = read();
  EXPECT_EQ(text.substr(0, 5), "a\n\nb\n");
  EXPECT_EQ(text.back(), '\n');
}

// Whatever stands where the log belongs costs what a log of 5000 records costs: a FIFO
// would block the append, a device or a huge file fill memory.
TEST_F(TimingLog, UnreadableTextStartsOver) {
  // The expected text of a log written anew: the same serialisation the append writes, ended by
  // one line feed.
  const std::string line = timing_record_json(record("x")).dump() + "\n";
  const fs::path file = dir_ / "conversion_timings.jsonl";
  // For a file of exactly kTimingLogMaxBytes line feeds, the empty lines are kept and trimmed, so
  // the expected text is kTimingLogMaxLines - 1 of them followed by the record; one byte over the
  // bound, as in the case before, and the file starts over.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;
  } cases[] = {
      {"not utf-8", [&] { write("\xff\xfe not utf-8\n"); }, line},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, line},
      {"device", [&] { fs::create_symlink("/dev/zero", file); }, line},
      {"larger than the bound", [&] { write(std::string(kTimingLogMaxBytes - 1, 'a') + "\n\n"); }, line},
      {"only line feeds", [&] { write(std::string(kTimingLogMaxBytes, '\n')); },
       std::string(kTimingLogMaxLines - 1, '\n') + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left; on a symlink, fs::remove deletes the link and not /dev/zero.
    fs::remove(file);
    c.make();
    // The append runs in a child limited to 64 MiB (64u << 20) and 30 s, so a hang or runaway read
    // fails this case instead of the whole test process; an empty result means no answer came
    // back.
    auto got = testing::answer_in_bounded_child(
        [&] {
          append_timing_record(dir_, record("x"));
          return std::string("appended");
        },
        64u << 20, std::chrono::seconds(30));
    ASSERT_TRUE(got) << "still appending after 30 s";
    EXPECT_EQ(*got, "appended");
    // symlink_status does not follow links, so this fails while the symlink or FIFO still stands
    // where the log should be.
    if (!fs::is_regular_file(fs::symlink_status(file))) {
      ADD_FAILURE() << "the log was not written anew";
      continue;
    }
    std::string text = read();
    // Sizes are compared first and the text only as a boolean, so a mismatch does not print
    // multi-megabyte strings in the failure message.
    EXPECT_EQ(text.size(), c.expected.size());
    EXPECT_TRUE(text == c.expected) << "the log holds other text";
  }
}

TEST_F(TimingLog, MissingConfigDirectoryOnlyLogs) {
  // The append must not create the missing directory; it returns without throwing and leaves
  // nothing behind.
  append_timing_record(dir_ / "missing", record("x"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace stemcard
