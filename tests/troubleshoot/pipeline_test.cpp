#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "troubleshoot/pipeline.h"

namespace stemcard {
namespace {

using log::Level;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(BufferCap, ParseTable) {
  struct Case {
    const char* value;
    std::size_t want;
  };
  const Case cases[] = {
      {nullptr, 500},
      {"250", 250},
      {"  250\t", 250},
      {"\u00a0250\u3000", 250},  // Unicode White_Space is trimmed
      {"+250", 250},
      {" +250 ", 250},
      {"1", 1},
      {"0", 500},
      {"+0", 500},
      {"-5", 500},
      {"250abc", 500},
      {"2 50", 500},
      {"", 500},
      {"   ", 500},
      {"+", 500},
      {"-", 500},
      {"++5", 500},
      {"1e3", 500},
      {"0x10", 500},
      {"\xff" "250", 500},
      {"\u0662\u0665\u0660", 500},  // non-ASCII digits
      {"18446744073709551616", 500},  // one past the largest u64
      {"99999999999999999999999", 500},
      {"100000", kBufferCapMax},
      {"100001", kBufferCapMax},
      {"18446744073709551615", kBufferCapMax},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_buffer_cap(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(Buffer, KeepsTheNewestCapEntriesOldestFirst) {
  TroubleshootBuffer b(3);
  for (const char* l : {"one\n", "two\n", "three\n", "four\n"}) EXPECT_EQ(b.write(l), std::strlen(l));
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(b.len(), 3u);
}

TEST(Buffer, SplitsOnNewlinesAcrossWrites) {
  TroubleshootBuffer b(10);
  b.write("a\nb");
  b.write("c\r\n\n");
  b.write("tail");  // pending until its newline comes
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"a", "bc\r", ""}));
  b.write("\xff\n");
  EXPECT_EQ(b.lines().back(), "<line_dropped: non_utf8_in_buffer>");
}

struct PipelineTest : ::testing::Test {
  TempDir dir;
  fs::path log_file() const { return dir.path / "troubleshoot.log"; }
};

TEST_F(PipelineTest, StateAndDefaults) {
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  EXPECT_EQ(p.state.log_path, log_file());
  EXPECT_EQ(p.state.buffer->cap(), 500u);
  EXPECT_FALSE(p.state.enabled->load());
  EXPECT_EQ(p.filter->threshold(), static_cast<std::uint8_t>(Level::Warn));
  EXPECT_EQ(p.state.filter_reload.lock(), p.filter);
  EXPECT_EQ(build_log_pipeline(dir.path, " +7 ").state.buffer->cap(), 7u);
}

TEST_F(PipelineTest, BufferGetsTheLineFileGetsItRedacted) {
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  p.log(Level::Warn, "staging", "cannot remove /home/alex/tmp/x", {log::text("name", "Kick")});
  p.log(Level::Error, "conversion", "a\nb");
  p.log(Level::Warn, "t", "ends with newline\n");
  EXPECT_EQ(p.state.buffer->lines(), (std::vector<std::string>{
                                         "[WARN] staging cannot remove /home/alex/tmp/x name=\"Kick\"",
                                         "[ERROR] conversion a",
                                         "b",
                                         "[WARN] t ends with newline",
                                         "",
                                     }));
  EXPECT_EQ(read_file(log_file()),
            "[WARN] staging cannot remove ~/tmp/x name=<TRACK_NAME>\n"
            "[ERROR] conversion a\nb\n"
            "[WARN] t ends with newline\n\n");
}

TEST_F(PipelineTest, NonUtf8LineTakesThePlaceholders) {
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  p.log(Level::Warn, "t", "bad \xff byte");
  EXPECT_EQ(p.state.buffer->lines(), std::vector<std::string>{"<line_dropped: non_utf8_in_buffer>"});
  EXPECT_EQ(read_file(log_file()), "<line_dropped: too_large_or_non_utf8>\n");
}

TEST_F(PipelineTest, FilterWarnThenDebug) {
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  p.log(Level::Info, "t", "info while warn");
  p.log(Level::Debug, "t", "debug while warn");
  EXPECT_EQ(p.state.buffer->len(), 0u);
  EXPECT_TRUE(reload_filter(p.state.filter_reload, "debug"));
  p.log(Level::Info, "t", "i");
  p.log(Level::Debug, "t", "d");
  p.log(Level::Trace, "t", "never");
  EXPECT_TRUE(reload_filter(p.state.filter_reload, "warn"));
  p.log(Level::Info, "t", "dropped again");
  p.log(Level::Warn, "t", "w");
  EXPECT_EQ(p.state.buffer->lines(), (std::vector<std::string>{"[INFO] t i", "[DEBUG] t d", "[WARN] t w"}));
  EXPECT_EQ(read_file(log_file()), "[INFO] t i\n[DEBUG] t d\n[WARN] t w\n");
  EXPECT_FALSE(reload_filter(p.state.filter_reload, "loud"));
}

TEST(FilterReload, FailsWhenThePipelineIsGone) {
  std::weak_ptr<LevelFilterSlot> handle;
  EXPECT_FALSE(reload_filter(handle, "debug"));
  {
    auto slot = std::make_shared<LevelFilterSlot>(Level::Warn);
    handle = slot;
    EXPECT_TRUE(reload_filter(handle, "debug"));
    EXPECT_TRUE(slot->passes(Level::Debug));
  }
  EXPECT_FALSE(reload_filter(handle, "debug"));
}

void make_file_of_size(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "old\n", 4), 4);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(PipelineTest, SizeRuleAtStart) {
  make_file_of_size(log_file(), 10'485'760);
  {
    LogPipeline p = build_log_pipeline(dir.path, nullptr);
    p.log(Level::Warn, "t", "kept");
  }
  EXPECT_EQ(fs::file_size(log_file()), 10'485'760u + 14u);
  EXPECT_EQ(read_file(log_file()).substr(0, 4), "old\n");

  make_file_of_size(log_file(), 10'485'761);
  {
    LogPipeline p = build_log_pipeline(dir.path, nullptr);
    p.log(Level::Warn, "t", "fresh");
  }
  EXPECT_EQ(read_file(log_file()), "[WARN] t fresh\n");
}

TEST_F(PipelineTest, SizeRuleFollowsSymlinks) {
  TempDir other;
  make_file_of_size(other.path / "real.log", 10'485'761);
  fs::create_symlink(other.path / "real.log", log_file());
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  p.log(Level::Warn, "t", "x");
  EXPECT_EQ(read_file(other.path / "real.log"), "[WARN] t x\n");
}

TEST_F(PipelineTest, FolderInTheWay) {
  fs::create_directory(log_file());
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  p.log(Level::Warn, "t", "still buffered");
  EXPECT_EQ(p.state.buffer->lines(), std::vector<std::string>{"[WARN] t still buffered"});
  EXPECT_TRUE(fs::is_directory(log_file()));
  EXPECT_TRUE(fs::is_empty(log_file()));
  EXPECT_EQ(p.state.log_path, log_file());
}

TEST_F(PipelineTest, FileIsPrivateAndCloseOnExec) {
  LogPipeline p = build_log_pipeline(dir.path, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Find our descriptor among the process's and check its close-on-exec flag.
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target != log_file()) continue;
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(PipelineTest, ConcurrentLoggersNeverInterleaveWithinALine) {
  LogPipeline p = build_log_pipeline(dir.path, "100000");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) p.log(Level::Warn, "t", std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  auto lines = p.state.buffer->lines();
  ASSERT_EQ(lines.size(), 4000u);
  std::string file = read_file(log_file());
  std::size_t n = 0, pos = 0;
  while (pos < file.size()) {
    std::size_t nl = file.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view l(file.data() + pos, nl - pos);
    ASSERT_EQ(l.size(), 109u);
    EXPECT_EQ(l.find_first_not_of(l[9], 9), std::string_view::npos);
    pos = nl + 1;
    ++n;
  }
  EXPECT_EQ(n, 4000u);
}

}  // namespace
}  // namespace stemcard
