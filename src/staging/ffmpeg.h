#pragma once
// Finding ffmpeg, starting it, and waiting for it under a watchdog.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard {

class ShellApi;

// ---- location ------------------------------------------------------------------

struct FfmpegLookup {
  std::optional<std::string> path;  // found
  std::string error;                // else the failure text
};

// Candidates in order: <resource dir>/resources/ffmpeg/ffmpeg, "ffmpeg" beside the
// executable, trimmed output of `which ffmpeg`, first line of `where ffmpeg`. Fails
// with "Could not locate resource directory: {}" (no other candidate tried) or
// "FFmpeg not found. Checked bundled resources and system PATH. Please reinstall the application."
FfmpegLookup find_ffmpeg(ShellApi& app);

// The `ffmpeg_path` a page sent is run only when it is the program find_ffmpeg finds
// (the same text, or the same file). Returns none when it may be run, else the
// message for the job's failure.
std::optional<std::string> validate_ffmpeg_path(const std::string& requested, ShellApi& app);

// ---- runner --------------------------------------------------------------------

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;         // exit code when exited
  int signal = 0;       // terminating signal otherwise
  bool success() const { return exited && code == 0; }
};

// One ffmpeg child: argument list (never a shell), stdin /dev/null, stdout /dev/null,
// stderr piped (drained while waiting so a chatty child never blocks), every other
// descriptor closed on exec. It leads a process group of its own, which every kill and
// every reap ends as a whole, and it is killed when the thread that started it ends.
// A child that is never waited for is killed and reaped when the object goes away, so
// no child outlives its job.
class FfmpegChild {
 public:
  // Throws std::system_error with the errno when the program cannot be started.
  static std::unique_ptr<FfmpegChild> spawn(const std::string& program, const std::vector<std::string>& args);
  ~FfmpegChild();
  FfmpegChild(const FfmpegChild&) = delete;
  FfmpegChild& operator=(const FfmpegChild&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Non-blocking: the exit status once the child has ended. Throws std::system_error
  // when waitpid fails.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends (stderr drained meanwhile).
  ExitStatus wait();
  // SIGKILL (errors ignored) and reap.
  void kill_and_wait();

  // Reads whatever stderr holds now, waiting at most `timeout`. Once stderr has closed it
  // waits at most `timeout` for the child to end, returning as soon as it has.
  void drain_stderr(std::chrono::milliseconds timeout);
  bool stderr_open() const { return stderr_fd_ >= 0; }
  // The child's standard error as far as read (after a wait: to its end), the last
  // 256 KiB at most, decoded lossily as UTF-8.
  std::string stderr_text() const;

 private:
  FfmpegChild() = default;
  void read_stderr_to_end();
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_;
  std::optional<ExitStatus> status_;
};

// Kills every ffmpeg child not yet reaped, with whatever it started (each child leads a
// process group of its own). For the program's way out: nothing it started outlives it.
void kill_all_ffmpeg_children();

// "Failed to spawn FFmpeg: {}" with the system's error text.
std::string ffmpeg_spawn_error(int err);

// ---- watchdog ------------------------------------------------------------------

inline constexpr std::string_view kWaitCancelled = "Cancelled";
inline constexpr std::string_view kWaitStalled = "FFmpeg stalled (no progress for the watchdog window)";

struct WatchdogConfig {
  std::chrono::milliseconds window{60000};
  // One fifth of the window, clamped to [10 ms, 250 ms].
  std::chrono::milliseconds poll_interval() const;
};

// The process-wide window the jobs use (60 s). Tests and benchmarks may set another.
WatchdogConfig default_watchdog_config();
void set_default_watchdog_config(WatchdogConfig config);

struct WaitOutcome {
  std::optional<ExitStatus> status;  // the child ended on its own
  std::string error;                 // else "Cancelled", the stalled text, or "Failed waiting for FFmpeg: {}"
  bool ok() const { return status.has_value(); }
};

// Polls: stop flag set → kill, reap, "Cancelled" (tested before the child's state);
// child ended → its status; watched file not grown for the window → kill, reap, stalled.
// A killed child has been reaped before this returns. Drains stderr between polls.
WaitOutcome wait_with_watchdog(FfmpegChild& child, const std::filesystem::path& watched_file,
                               const std::atomic<bool>& stop, WatchdogConfig config = default_watchdog_config());

// The last six non-blank lines of `text`, joined by "\n    ".
std::string ffmpeg_stderr_tail(std::string_view text);

}  // namespace stemcard
