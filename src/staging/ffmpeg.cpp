#include "staging/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shell/api.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/text.h"

extern char** environ;

namespace stemcard {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::size_t kStderrKeep = 256 * 1024;

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Children start with no blocked signals and default SIGPIPE, whatever the program set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts a program; returns the pid or throws std::system_error.
pid_t start(const std::string& program, const std::vector<std::string>& args, SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &setup.fa, &setup.attr, argv.data(), environ)
               : posix_spawnp(&pid, program.c_str(), &setup.fa, &setup.attr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return pid;
}

void reap(pid_t pid, int* raw) {
  while (::waitpid(pid, raw, 0) < 0) {
    if (errno != EINTR) {
      *raw = 0;
      return;
    }
  }
}

// Runs a helper program (which, where) and returns its standard output, or none when
// it cannot be started.
std::optional<std::string> capture_stdout(const std::string& program, const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.fa, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.fa, 3);
  pid_t pid;
  try {
    pid = start(program, args, setup);
  } catch (const std::system_error&) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 1024 * 1024) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int raw;
  reap(pid, &raw);
  return out;
}

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::atomic<std::int64_t> g_window_ms{60000};

// Process groups of the ffmpeg children not yet reaped: what kill_all_ffmpeg_children ends.
// A group leaves the set under the same lock that reaps its leader, so a group id that the
// system could hand out again is never signalled.
std::mutex g_groups_mutex;
std::set<pid_t> g_groups;

// The program file execve gets: a name without "/" is looked up on PATH, as a shell would.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  for (;;) {
    std::size_t to = dirs.find(':', from);
    std::string dir = dirs.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (to == std::string::npos) return std::nullopt;
    from = to + 1;
  }
}

// Reaps `pid` if it has ended (or waits for it when `block`), dropping its group from the
// set under the lock. Returns the raw status, or none while it runs.
std::optional<int> reap_child(pid_t pid, bool block) {
  if (block) {
    // Wait for the end without reaping, then reap under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(g_groups_mutex);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      g_groups.erase(pid);
      if (err == ECHILD) return 0;
      throw std::system_error(err, std::generic_category());
    }
    if (r == 0) return std::nullopt;
    break;
  }
  // Whatever the leader left behind in its group (a wrapper's own children) goes with it.
  ::kill(-pid, SIGKILL);
  g_groups.erase(pid);
  return raw;
}

}  // namespace

void kill_all_ffmpeg_children() {
  std::lock_guard lock(g_groups_mutex);
  for (pid_t g : g_groups) ::kill(-g, SIGKILL);
}

// ---- location --------------------------------------------------------------------

FfmpegLookup find_ffmpeg(ShellApi& app) {
  auto res = app.resource_dir();
  if (!res.path) return {std::nullopt, fmt::format("Could not locate resource directory: {}", res.error)};
  fs::path bundled = *res.path / "resources" / "ffmpeg" / "ffmpeg";
  if (exists_followed(bundled)) return {lossy_utf8(bundled.string()), {}};

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path beside = exe.parent_path() / "ffmpeg";
    if (exists_followed(beside)) return {lossy_utf8(beside.string()), {}};
  }
  if (auto out = capture_stdout("which", {"ffmpeg"})) {
    std::string p(text::trim(lossy_utf8(*out)));
    if (!p.empty() && exists_followed(p)) return {p, {}};
  }
  if (auto out = capture_stdout("where", {"ffmpeg"})) {
    std::string s = lossy_utf8(*out);
    std::string line = s.substr(0, s.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string p(text::trim(line));
    if (!p.empty() && exists_followed(p)) return {p, {}};
  }
  return {std::nullopt, "FFmpeg not found. Checked bundled resources and system PATH. Please reinstall the application."};
}

std::optional<std::string> validate_ffmpeg_path(const std::string& requested, ShellApi& app) {
  FfmpegLookup found = find_ffmpeg(app);
  if (!found.path) return found.error;
  if (requested == *found.path) return std::nullopt;
  std::error_code ec;
  if (!requested.empty() && fs::equivalent(fs::path(requested), fs::path(*found.path), ec) && !ec) return std::nullopt;
  return fmt::format("Refusing to run '{}': it is not the FFmpeg this program found ({}).", lossy_utf8(requested),
                     *found.path);
}

// ---- runner ----------------------------------------------------------------------

// The child runs in a process group of its own (so a stop, a stall or the program's end
// kills a wrapper together with what it started) and gets SIGKILL when the thread that
// started it ends, which covers the program being killed. vfork, not fork: copying the
// address space of a busy multi-threaded program for every child cost the program more CPU
// than all its own work. So between vfork and exec the child makes only raw system calls,
// touches no memory of ours, and runs with every signal blocked until each caught signal
// is back at its default.
std::unique_ptr<FfmpegChild> FfmpegChild::spawn(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::string> file = resolve_program(program);
  if (!file) throw std::system_error(ENOENT, std::generic_category());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  int report[2];  // the exec's errno, when it fails
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    throw std::system_error(err, std::generic_category());
  }
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours runs in the child
  pid_t pid;
  {
    std::lock_guard lock(g_groups_mutex);
    pid = ::vfork();
    if (pid == 0) {
      auto fail = [&](int err) {
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      };
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the program is already gone
      if (::setpgid(0, 0) != 0) fail(errno);
      // The child shares our memory until exec: no handler of ours may run in it, and what
      // the program ignores (SIGPIPE, SIGXFSZ) ffmpeg gets at its default.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction cur {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
        if (cur.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
      }
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0) fail(errno);
      if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(p[1], STDERR_FILENO) < 0)
        fail(errno);
      // Whatever another thread opened without close-on-exec stays out of the child too.
      for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(file->c_str(), argv.data(), environ);
      fail(errno);
    }
    if (pid > 0) {
      ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
      g_groups.insert(pid);
    }
  }
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(p[0]);
    ::close(report[0]);
    throw std::system_error(fork_err, std::generic_category());
  }
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof exec_err) {
    ::close(p[0]);
    reap_child(pid, true);
    throw std::system_error(exec_err, std::generic_category());
  }
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<FfmpegChild> c(new FfmpegChild());
  c->pid_ = pid;
  c->stderr_fd_ = p[0];
  return c;
}

FfmpegChild::~FfmpegChild() {
  if (!status_ && pid_ > 0) kill_and_wait();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void FfmpegChild::drain_stderr(milliseconds timeout) {
  if (stderr_fd_ < 0) {
    // Stderr closed: the child is usually on its way out. Peek at it (without reaping) in
    // short steps so a finished child is collected at once, not a whole poll later.
    auto deadline = steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return;
      auto now = steady_clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(2), deadline - now));
    }
    if (timeout.count() > 0 && status_) std::this_thread::sleep_for(timeout);
    return;
  }
  struct pollfd pfd {stderr_fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX)));
  if (r <= 0) return;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      n = 0;  // a broken pipe reads as its end
    }
    if (n == 0) {
      ::close(stderr_fd_);
      stderr_fd_ = -1;
      return;
    }
    stderr_.append(buf, static_cast<std::size_t>(n));
    if (stderr_.size() > 2 * kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrKeep);
  }
}

void FfmpegChild::read_stderr_to_end() {
  // The child has ended; only a descendant it left behind could still hold the pipe,
  // so give up after a short while rather than wait for it.
  auto deadline = steady_clock::now() + seconds(2);
  while (stderr_fd_ >= 0 && steady_clock::now() < deadline) drain_stderr(milliseconds(50));
}

std::optional<ExitStatus> FfmpegChild::try_wait() {
  if (status_) return status_;
  std::optional<int> raw = reap_child(pid_, false);
  if (!raw) return std::nullopt;
  status_ = decode_status(*raw);
  read_stderr_to_end();
  return status_;
}

ExitStatus FfmpegChild::wait() {
  while (!status_) {
    if (!try_wait()) drain_stderr(milliseconds(100));
  }
  return *status_;
}

void FfmpegChild::kill_and_wait() {
  if (status_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  status_ = decode_status(reap_child(pid_, true).value_or(0));
  read_stderr_to_end();
}

std::string FfmpegChild::stderr_text() const {
  std::string_view s(stderr_);
  if (s.size() > kStderrKeep) s.remove_prefix(s.size() - kStderrKeep);
  return lossy_utf8(s);
}

std::string ffmpeg_spawn_error(int err) { return fmt::format("Failed to spawn FFmpeg: {}", os_error_text(err)); }

// ---- watchdog ----------------------------------------------------------------------

milliseconds WatchdogConfig::poll_interval() const {
  return std::clamp(window / 5, milliseconds(10), milliseconds(250));
}

WatchdogConfig default_watchdog_config() { return WatchdogConfig{milliseconds(g_window_ms.load())}; }

void set_default_watchdog_config(WatchdogConfig config) { g_window_ms.store(config.window.count()); }

WaitOutcome wait_with_watchdog(FfmpegChild& child, const fs::path& watched_file, const std::atomic<bool>& stop,
                               WatchdogConfig config) {
  const milliseconds poll = config.poll_interval();
  std::uint64_t largest = 0;
  auto last_growth = steady_clock::now();
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) {
      child.kill_and_wait();
      return {std::nullopt, std::string(kWaitCancelled)};
    }
    try {
      if (auto st = child.try_wait()) return {*st, {}};
    } catch (const std::system_error& e) {
      child.kill_and_wait();
      return {std::nullopt, fmt::format("Failed waiting for FFmpeg: {}", os_error_text(e.code().value()))};
    }
    struct stat st {};
    std::uint64_t size = ::stat(watched_file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto now = steady_clock::now();
    if (size > largest) {
      largest = size;
      last_growth = now;
    } else if (now - last_growth >= config.window) {
      child.kill_and_wait();
      return {std::nullopt, std::string(kWaitStalled)};
    }
    // Sleep one poll interval, reading stderr as it comes so the child never blocks on it.
    auto until = now + poll;
    for (auto t = now; t < until; t = steady_clock::now()) {
      child.drain_stderr(duration_cast<milliseconds>(until - t) + milliseconds(1));
      // With stderr closed the drain has already waited for the exit (or the interval).
      if (!child.stderr_open()) break;
    }
  }
}

std::string ffmpeg_stderr_tail(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n    ";
    out += lines[i];
  }
  return out;
}

}  // namespace stemcard
