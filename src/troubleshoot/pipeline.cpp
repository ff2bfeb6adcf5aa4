#include "troubleshoot/pipeline.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "troubleshoot/redact.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace stemcard {

// ---------------------------------------------------------------------------
// Capacity

std::size_t parse_buffer_cap(const char* value) {
  if (!value) return kBufferCapDefault;
  std::string_view s(value);
  if (!is_valid_utf8(s)) return kBufferCapDefault;
  s = text::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kBufferCapDefault;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kBufferCapDefault;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kBufferCapDefault;  // does not fit in 64 bits
    v = v * 10 + d;
  }
  if (v == 0) return kBufferCapDefault;
  return v > kBufferCapMax ? kBufferCapMax : static_cast<std::size_t>(v);
}

// ---------------------------------------------------------------------------
// Level filter

LevelFilterSlot::LevelFilterSlot(log::Level threshold) : own_(static_cast<std::uint8_t>(threshold)) {}

std::optional<std::uint8_t> LevelFilterSlot::parse_directive(std::string_view d) {
  std::string t = text::to_lower(text::trim(d));
  if (t == "off") return 0;
  if (t == "error") return static_cast<std::uint8_t>(log::Level::Error);
  if (t == "warn") return static_cast<std::uint8_t>(log::Level::Warn);
  if (t == "info") return static_cast<std::uint8_t>(log::Level::Info);
  if (t == "debug") return static_cast<std::uint8_t>(log::Level::Debug);
  if (t == "trace") return static_cast<std::uint8_t>(log::Level::Trace);
  return std::nullopt;
}

bool LevelFilterSlot::reload(std::string_view directive) {
  auto level = parse_directive(directive);
  if (!level) return false;
  target_.load(std::memory_order_acquire)->store(*level, std::memory_order_relaxed);
  return true;
}

void LevelFilterSlot::bind_process_wide() noexcept {
  log::g_max_level.store(own_.load(), std::memory_order_relaxed);
  target_.store(&log::g_max_level, std::memory_order_release);
}

bool reload_filter(const std::weak_ptr<LevelFilterSlot>& handle, std::string_view directive) {
  auto slot = handle.lock();
  return slot && slot->reload(directive);
}

// ---------------------------------------------------------------------------
// Log file

namespace {
thread_local int t_file_holds = 0;
}

std::shared_ptr<LogFile> LogFile::open(const std::filesystem::path& path) {
  const char* p = path.c_str();
  // Size rule, start-up only. Metadata follows symbolic links; failures are ignored.
  struct stat st {};
  if (::stat(p, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogFileMaxBytes) {
    int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // The file holds track and mapping names and job details: owner-only, and no
  // child process inherits it.
  int fd = ::open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return std::shared_ptr<LogFile>(new LogFile(fd));
}

std::shared_ptr<LogFile> LogFile::discarding() { return std::shared_ptr<LogFile>(new LogFile(-1)); }

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write_line(std::string_view line) noexcept {
  if (fd_ < 0) return;
  // One buffer, one write: the line and its newline land together. Small lines
  // avoid the heap so that the panic path needs no allocation here.
  char small[1024];
  std::string big;
  const char* data;
  std::size_t len = line.size() + 1;
  if (len <= sizeof small) {
    std::memcpy(small, line.data(), line.size());
    small[line.size()] = '\n';
    data = small;
  } else {
    try {
      big.reserve(len);
    } catch (...) {
      return;
    }
    big.append(line);
    big += '\n';
    data = big.data();
  }
  // A failed write loses the line for the file only.
  auto put = [&] { (void)files::write_all(fd_, data, len); };
  if (t_file_holds > 0) {
    // A failure raised while this thread holds the lock: it owns the file already.
    put();
    return;
  }
  std::lock_guard lock(mutex_);
  ++t_file_holds;
  put();
  --t_file_holds;
}

// ---------------------------------------------------------------------------
// Sink

void TroubleshootLayer::on_event(const log::Event& event) noexcept {
  std::string line = log::format_event_line(event);
  // A line logged while this thread holds the buffer's lock (a failure under it,
  // reported by the panic hook) skips the buffer rather than wait for itself.
  if (!TroubleshootBuffer::held_by_this_thread()) {
    line += '\n';
    buffer_->write(line);
    line.pop_back();
  }
  file_->write_line(redact_line(line));
}

void LogPipeline::log(log::Level level, std::string_view target, std::optional<std::string_view> message,
                      std::initializer_list<log::Field> fields) const {
  if (!filter->passes(level)) return;
  layer->on_event(log::Event{level, target, message, std::span<const log::Field>(fields.begin(), fields.size())});
}

LogPipeline build_log_pipeline(const std::filesystem::path& config_dir, const char* cap_value) {
  LogPipeline p;
  p.state.log_path = config_dir / kLogFileName;
  auto file = LogFile::open(p.state.log_path);
  p.state.buffer = std::make_shared<TroubleshootBuffer>(parse_buffer_cap(cap_value));
  p.state.enabled = std::make_shared<std::atomic<bool>>(false);
  p.filter = std::make_shared<LevelFilterSlot>(log::Level::Warn);
  p.state.filter_reload = p.filter;
  p.layer = std::make_shared<TroubleshootLayer>(std::move(file), p.state.buffer);
  return p;
}

// ---------------------------------------------------------------------------
// The process-wide pipeline

namespace {
std::mutex g_install_mutex;
// Never freed: threads may log until the process ends.
const LogPipeline* g_installed = nullptr;
std::atomic<TroubleshootLayer*> g_layer{nullptr};
}  // namespace

bool set_process_pipeline(const LogPipeline& pipeline) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return false;
  auto* kept = new LogPipeline(pipeline);
  g_installed = kept;
  g_layer.store(kept->layer.get(), std::memory_order_release);
  kept->filter->bind_process_wide();
  return true;
}

std::optional<TroubleshootState> process_pipeline_state() {
  std::lock_guard lock(g_install_mutex);
  if (!g_installed) return std::nullopt;
  return g_installed->state;
}

namespace log::detail {
void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::initializer_list<Field> fields) {
  TroubleshootLayer* layer = g_layer.load(std::memory_order_acquire);
  if (!layer) return;
  layer->on_event(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}
}  // namespace log::detail
}  // namespace stemcard
