#include "estimation/timing_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string_view>

#include <fmt/format.h>

#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/os_error.h"

namespace stemcard {
namespace fs = std::filesystem;

Json timing_record_json(const TimingRecord& r) {
  Json j = Json::object();
  j["ts"] = r.ts;
  j["run_id"] = r.run_id;
  j["direction"] = r.direction;
  j["phase"] = r.phase;
  j["bytes"] = r.bytes;
  j["elapsed_ms"] = r.elapsed_ms;
  j["mbps"] = json_f64(r.mbps);
  j["os"] = r.os;
  j["cpu_count"] = r.cpu_count;
  j["ram_gb"] = json_f64(r.ram_gb);
  return j;
}

namespace {

// Writes the whole file beside the old one and renames it over, so a failed write
// never leaves the log cut short. Returns 0 or errno.
int write_replacing(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int err = files::write_all(fd, content.data(), content.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

void append_timing_record(const fs::path& config_dir, const TimingRecord& r) {
  std::string line;
  try {
    line = timing_record_json(r).dump();
  } catch (const std::exception&) {
    return;  // a record that cannot be written as JSON (invalid UTF-8) is left out
  }
  const fs::path path = config_dir / kTimingLogFile;
  // A FIFO or device here is never read, nor a file far larger than 5000 records take:
  // like unreadable text, they start the log over.
  std::string text = files::read_regular_file(path, kTimingLogMaxBytes).value_or(std::string());
  if (!is_valid_utf8(text)) text.clear();
  // Only the newest lines are kept while splitting, so a file of empty lines costs no more.
  std::deque<std::string_view> lines;
  auto keep = [&lines](std::string_view l) {
    lines.push_back(l);
    if (lines.size() > kTimingLogMaxLines) lines.pop_front();
  };
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      keep(std::string_view(text).substr(start));
      break;
    }
    std::string_view l = std::string_view(text).substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    keep(l);
    start = nl + 1;
  }
  keep(line);
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  if (int e = write_replacing(path, out)) {
    LOG_WARN("estimation", fmt::format("timings append failed (non-fatal): {}", os_error_text(e)));
  }
}

}  // namespace stemcard
