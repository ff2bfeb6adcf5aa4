/*
 * Runs the reverse conversion, which turns the matched audio files of a source folder into a
 * session of take files and a session log inside a newly reserved folder of the output folder.
 * ReverseJob runs fixed phases in order: validate, reserve, normalise, write_takes,
 * write_session_log, copy and complete. Each phase relies on members that the phases before it
 * set. ffmpeg children on a worker pool first turn each source into a mono 32-bit scratch file.
 * Those files are then interleaved into takes, which are built either straight in the session
 * folder or in scratch space and copied over. A shared stop flag ends the run with "stopped", and
 * a Failure ends it with "error" from run_reverse_job; in both cases the guards remove what the
 * run created.
 */
#include "sd_session/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/decode.h"
#include "estimation/display.h"
#include "estimation/staging_plan.h"
#include "estimation/timing_log.h"
#include "sd_session/session_marks.h"
#include "staging/copy.h"
#include "staging/ffmpeg.h"
#include "staging/scratch.h"
#include "staging/volumes.h"
#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/time.h"
#include "util/wav_chunks.h"
#include "util/worker_pool.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change to the wall clock cannot skew the ETAs and speeds derived
// from it.
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file that cannot be measured counts as 0 bytes, so a size shown in the log or used for
// progress never fails the run.
std::uint64_t file_size_or_zero(const fs::path& p) { return files::file_size(p).value_or(0); }

// The reserved session folder: removed unless the run completed. While the run writes it,
// it carries the owner's lock and a pointer file names it, so that a start after a hard
// kill finds it and removes it.
struct SessionFolderGuard {
  // Set by reserve() right after the folder is reserved. While it is empty, remove_now has nothing
  // to remove.
  std::optional<fs::path> path;
  // The file in the temp folder that names the session folder. It is unlinked only once the folder
  // is gone or finished.
  std::optional<fs::path> pointer;
  // Set only by finish(). From then on remove_now leaves the folder where it is.
  bool keep = false;
  // Runs as the job object unwinds on a Failure, which removes a folder that never finished.
  ~SessionFolderGuard() { remove_now(); }
  void remove_now() {
    // The pointer stays while anything of the folder does, so that a later start retries.
    if (path && !keep && files::remove_tree(*path) == 0 && pointer) ::unlink(pointer->c_str());
    // Resetting both makes later calls do nothing. remove_now may run from run(),
    // generation_failure, copy() and then the destructor.
    path.reset();
    pointer.reset();
  }
  // The run completed: the folder becomes a finished session. 0 or the errno.
  int finish() {
    // Expects path to be set. If the finished mark cannot be written, keep stays false and the
    // folder is still removed later.
    if (int e = mark_session_finished(*path)) return e;
    if (pointer) ::unlink(pointer->c_str());
    keep = true;
    return 0;
  }
};

// State shared between write_takes and the take callback. With band 80 the take phase spans 15 to
// 88.6 percent; with band 10 it stays below the copy phase's 25 percent start.
struct TakeProgress {
  Clock::time_point started;
  std::atomic<std::uint64_t> last_take{0};
  const ReverseEmitter* emitter;
  std::uint64_t bytes_per_frame;
  std::uint64_t total_bytes;
  float base_percent = 15.0f;
  float band;
};

// Maps frames done out of total onto the take band and logs each new take once.
void report_take_progress(TakeProgress& st, std::uint64_t done, std::uint64_t total, std::uint64_t take) {
  float f = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
  // Take 0, reported before any take starts, is shown under the first take's name.
  std::string take_text = take_file_name(take == 0 ? 1 : take);
  // The exchange swaps in the new number atomically, so only one report of a changed take sees the
  // old value and logs it.
  std::uint64_t prev = st.last_take.exchange(take);
  if (take != 0 && take != prev) st.emitter->log(fmt::format("  Writing take {} …", take_text));
  ProgressUpdate p;
  // In double, narrowed once: single-precision arithmetic would send 88.599998 for 88.6.
  p.percent = static_cast<float>(static_cast<double>(st.base_percent) + static_cast<double>(st.band) * f * 0.92);
  p.step = fmt::format("Writing take {}…", take_text);
  p.eta_seconds = remaining_secs(f, secs_since(st.started));
  // Progress comes in frames; multiplying by the bytes per frame gives bytes to match bytes_total.
  p.bytes_done = done * st.bytes_per_frame;
  p.bytes_total = st.total_bytes;
  p.phase = "write_takes";
  st.emitter->progress(p);
}

void report_copy_progress(const ReverseEmitter& em, std::uint64_t total, Clock::time_point start,
                          std::uint64_t done) {
  // Clamping to 1 keeps an empty session from dividing by zero. The size shown in the step text is
  // the clamped value.
  total = std::max<std::uint64_t>(total, 1);
  double f = static_cast<double>(done) / static_cast<double>(total);
  ProgressUpdate p;
  // The copy maps 0 to 1 onto 25 to 98 percent, so half copied reports 61.5.
  p.percent = static_cast<float>(f * 73.0 + 25.0);
  p.step = fmt::format("Copying session to SD card… ({} total)", format_size(total));
  p.eta_seconds = remaining_secs(f, secs_since(start));
  p.bytes_done = done;
  p.bytes_total = total;
  p.phase = "stage_out";
  em.progress(p);
}

// Copies the built session to the card, the takes first and "SE_LOG.BIN" last.
std::optional<CopyError> copy_session_folder(const fs::path& build, const fs::path& session, std::uint64_t total,
                                             const std::atomic<bool>& stop,
                                             const std::function<void(std::uint64_t)>& progress) {
  // Creates the session folder on the card if it is missing. The session folder's name was
  // reserved earlier.
  if (int err = files::make_dirs(session)) return classify_copy_error(err);
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(build, ec);
  if (ec) return classify_copy_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Only regular files are copied; subfolders of the build folder are skipped.
    if (fs::is_regular_file(it->path(), sec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  // The stable partition moves "SE_LOG.BIN" to the end while keeping the name order of the other
  // files. The card therefore shows a log only after every take has arrived.
  std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p.filename() != "SE_LOG.BIN"; });
  std::uint64_t before = 0;
  for (const auto& f : files) {
    // Stop is checked between files; copy_file_verified also watches it inside each file.
    if (stop.load()) return CopyError{CopyError::Kind::Cancelled};
    auto err = copy_file_verified(
        f, session / f.filename(), [&](std::uint64_t copied) { progress(before + copied); }, stop);
    if (err) return err;
    // The running offset uses each source file's size, not the count reported by the copy.
    before += file_size_or_zero(f);
  }
  return std::nullopt;
}

// Only the leading '/' is checked, so empty and relative paths fail before either folder is
// touched.
void require_absolute(const std::string& path, const char* what) {
  if (path.empty() || path.front() != '/') throw Failure(fmt::format("{} must be an absolute path: {}", what, path));
}

}  // namespace

// --- small pieces -------------------------------------------------------------

std::optional<std::uint64_t> remaining_secs(double f, double elapsed) {
  // The negated comparisons also reject NaN. At or below 1% done, or within the first 0.4 s, no
  // estimate is given.
  if (!(f > 0.01) || !(elapsed > 0.4)) return std::nullopt;
  // Scales the elapsed time by the part left: f 0.25 after 10 s gives 0.75 × 10 / 0.25 = 30 s.
  return to_u64_sat(std::round((1.0 - f) * elapsed / f));
}

std::optional<std::string> sample_rate_problem(std::uint32_t rate, std::uint32_t channels) {
  // Rate 0 is rejected before byte_rate_fits sees it.
  if (rate == 0) return std::string("Sample rate must be greater than 0 Hz.");
  if (!byte_rate_fits(rate, channels))
    return fmt::format(
        "Sample rate {} Hz is too high for a {}-channel session: the take header cannot hold its byte rate.", rate,
        channels);
  return std::nullopt;
}

ReverseParams decode_reverse_params(const Json& v) {
  // Only an object or an array gets as far as RecordReader; any other JSON type fails here.
  if (!v.is_object() && !v.is_array()) decode::invalid_type(v, "struct ReverseParams");
  decode::RecordReader r(v, "ReverseParams",
                         {"source_dir", "output_dir", "track_list", "channel_prefix", "sample_rate",
                          "channel_layout", "session_name", "ffmpeg_path"});
  ReverseParams p;
  p.source_dir = decode::string(r.require("source_dir"));
  p.output_dir = decode::string(r.require("output_dir"));
  p.track_list = decode::string_list(r.require("track_list"));
  p.channel_prefix = decode::boolean(r.require("channel_prefix"));
  p.sample_rate = decode::u32(r.require("sample_rate"));
  // An absent layout keeps the Auto default. session_name may also be missing, and every other
  // field is required.
  if (const Json* l = r.get("channel_layout")) p.channel_layout = decode_channel_layout(*l);
  p.session_name = decode::optional_string(r.get("session_name"));
  p.ffmpeg_path = decode::string(r.require("ffmpeg_path"));
  return p;
}

WavData locate_wav_data(const fs::path& file, const std::string& source_name) {
  files::UniqueFd fd = files::open_fd(file, O_RDONLY);
  if (!fd) throw Failure(last_os_error());
  wav::ChunkWalker w(fd.get());
  // A header that is not RIFF fails at once, before any chunk is read.
  if (w.read_header() != wav::Form::Riff) throw Failure(fmt::format("not a RIFF/WAVE file: {}", file.string()));
  // A read with an errno gives the system text. A short read without one is reported as an
  // unexpected end of file.
  auto read_failure = [](const files::ReadResult& r) {
    return Failure(r.error ? os_error_text(r.error) : std::string("failed to fill whole buffer: unexpected end of file"));
  };
  for (;;) {
    auto c = w.next();
    // The walk ends without a chunk on end of file or on a read error. A file with no "data" chunk
    // therefore fails here.
    if (!c) throw read_failure(w.last_read());
    if (c->is("fmt ")) {
      unsigned char fmt16[16];
      // The first 16 bytes of "fmt " must be readable, but their values are not checked.
      if (auto r = w.read_at(c->body, fmt16, sizeof fmt16); !r.complete(sizeof fmt16)) throw read_failure(r);
    } else if (c->is("data")) {
      const std::uint64_t offset = c->body;
      // Past 4 GiB of samples a plain WAV header cannot state the length (ffmpeg leaves the
      // size at its maximum). Reading only what the header states would cut the source short
      // and report success, so such a source fails instead.
      if (auto size = w.size(); size && *size > offset) {
        // Counts the bytes that actually follow the data start, whatever the header claims.
        const std::uint64_t present = *size - offset;
        // Both conditions must hold: a data part under 4 GiB, or a header that counts every byte
        // present, passes.
        if (present > 0xFFFFFFFFull && present > c->size)
          throw Failure(fmt::format(
              "{} holds more than 4 GiB of normalised audio, which a WAV file cannot describe; split the source "
              "into shorter files",
              source_name));
      }
      // Each sample is 4 bytes, so a data size of 192000 gives 48000 samples. A trailing partial
      // sample is dropped.
      return {offset, c->size / 4};
    }
  }
}

ChannelFile normalize_source(const std::string& ffmpeg, const fs::path& output, const ChannelFile& src,
                             std::uint32_t sample_rate, const std::atomic<bool>& stop) {
  // A stop that came before this task started needs no child at all.
  if (stop.load()) throw Failure(std::string(kWaitCancelled));
  // Takes only the first input channel into a mono stream, resamples it to the session rate and
  // writes 32-bit little-endian PCM WAV. The -y flag overwrites an older output.
  std::vector<std::string> args = {"-hide_banner", "-y",  "-i",          lossy_utf8(src.path.native()),
                                   "-af",          "pan=mono|c0=c0", "-ar", std::to_string(sample_rate),
                                   "-ac",          "1",   "-c:a",        "pcm_s32le",
                                   "-f",           "wav", lossy_utf8(output.native())};
  std::unique_ptr<FfmpegChild> child;
  try {
    child = FfmpegChild::spawn(ffmpeg, args);
  } catch (const std::system_error& e) {
    // A failure to start ffmpeg becomes a Failure carrying the spawn error's text.
    throw Failure(ffmpeg_spawn_error(e.code().value()));
  }
  // Waits under the watchdog, which also watches the stop flag and the growing output file.
  WaitOutcome w = wait_with_watchdog(*child, output, stop);
  if (!w.ok()) throw Failure(w.error);
  if (!w.status->success()) {
    std::error_code ec;
    // A nonzero exit leaves no partial output behind, and the tail of ffmpeg's stderr explains the
    // failure.
    fs::remove(output, ec);
    throw Failure(fmt::format("Could not decode '{}':\n    {}", lossy_utf8(src.path.filename().native()),
                              ffmpeg_stderr_tail(child->stderr_text())));
  }
  // The result keeps the source's channel and points at the normalised file.
  return {output, src.channel};
}

// --- the job ------------------------------------------------------------------

namespace {

// A stop seen by a phase: the run ends with "stopped", not with an error.
struct Stopped {};

// One run, phase by phase, on the job's own thread. A phase throws Failure to fail the
// run or Stopped to end it; run() is the one place that turns a stop into clean-up and
// the "stopped" event. On a failure the members' guards remove the session folder and
// the scratch space as the object goes, before the caller sends "error".
class ReverseJob {
 public:
  // Holds references into `in`, which must outlive the job. `in.stop` must not be null, because it
  // is dereferenced here.
  explicit ReverseJob(ReverseJobInputs& in) : in_(in), p_(in.params), stop_(*in.stop), em_(in.app) {}

  // The phases must run in this order; each reads members the earlier ones set.
  void run() {
    try {
      validate();
      reserve();
      normalise();
      write_takes();
      write_session_log();
      copy();
      complete();
    } catch (const Stopped&) {
      // The folder goes first, then the scratch space, and only then is "stopped" sent.
      session_guard_.remove_now();
      release_scratch();
      em_.send(stopped_event());
    }
  }

 private:
  // Scratch space goes before a terminal event is sent: whoever waits for that event
  // (a runner about to exit, a test) sees nothing of the run left behind.
  void release_scratch() {
    if (scratch_) scratch_->release();
  }

  // Failures from the normalisation on remove the session folder; a stop is no error.
  [[noreturn]] void generation_failure(const std::string& text) {
    session_guard_.remove_now();
    // A failure that coincides with a raised stop is reported as a stop, not as an error.
    if (text == kWaitCancelled || stop_.load()) throw Stopped{};
    throw Failure(fmt::format("Generation failed: {}. Partial output removed.", text));
  }

  void validate();
  void reserve();
  void normalise();
  void write_takes();
  void write_session_log();
  void copy();
  void complete();

  // Borrowed from the caller for the whole run.
  ReverseJobInputs& in_;
  const ReverseParams& p_;
  const std::atomic<bool>& stop_;
  ReverseEmitter em_;
  const Clock::time_point job_start_ = Clock::now();

  fs::path source_dir_;
  fs::path output_dir_;
  // 8, 16 or 32 once validate() has run.
  std::uint16_t session_channels_ = 0;
  // One entry per matched slot, with 0-based channels and full source paths.
  std::vector<ChannelFile> channel_files_;
  // Only a fast local source gets up to 8 parallel ffmpeg runs; other sources get at most 2.
  bool read_in_place_ = false;
  // Decides whether takes are written straight into the session folder and whether copy() has
  // anything to do.
  bool build_in_place_ = false;

  SessionFolderGuard session_guard_;
  fs::path session_dir_;
  // Stays empty until reserve() creates the scratch space, so release_scratch() is safe to call
  // earlier.
  std::optional<ScratchGuard> scratch_;
  fs::path normalize_dir_;
  fs::path build_dir_;

  // Same order as channel_files_, because results are collected by index.
  std::vector<ChannelFile> normalized_;
  // Frames of the longest normalised source.
  std::uint64_t total_frames_ = 0;
  TakeProgress tp_;
  std::vector<TakeInfo> takes_;
  // Log bytes plus every take's header and data. This sizes the copy phase.
  std::uint64_t total_output_ = 0;
};

// The checks that guard what the page may make the job run or write, the listing and
// the match. Nothing is created yet.
void ReverseJob::validate() {
  LOG_INFO("sd_session", "reverse_started");
  require_absolute(p_.source_dir, "Source folder");
  require_absolute(p_.output_dir, "Output folder");
  std::optional<std::string> refused;
  // An injected checker comes first, then the app's own lookup. Without either, the run is
  // refused.
  if (in_.env.check_ffmpeg) {
    refused = in_.env.check_ffmpeg(p_.ffmpeg_path);
  } else if (in_.app) {
    refused = validate_ffmpeg_path(p_.ffmpeg_path, *in_.app);
  } else {
    refused = "FFmpeg location cannot be checked.";
  }
  if (refused) throw Failure(*refused);

  source_dir_ = p_.source_dir;
  output_dir_ = p_.output_dir;
  std::vector<fs::path> listed;
  try {
    // A listing error becomes a Failure carrying the system's text.
    listed = list_source_audio(source_dir_);
  } catch (const std::system_error& e) {
    throw Failure(fmt::format("Could not read source folder: {}", os_error_text(e.code().value())));
  }
  ReverseMatchPreview match = match_sources_to_slots(p_.track_list, p_.channel_prefix, listed);
  // The layout is resolved before the rate check, because whether the byte rate fits depends on
  // the channel count.
  session_channels_ = resolve_session_channels(p_.channel_layout, match.max_matched_channel);
  if (match.matched_channels == 0) throw Failure("No source files matched this mapping.");
  if (auto problem = sample_rate_problem(p_.sample_rate, session_channels_)) throw Failure(*problem);

  em_.send(started_event(match.matched_channels, match.silent_channels, listed.size(), session_channels_));
  em_.log(fmt::format("Matched {} channel(s); {} will be silent; {} source file(s) unmatched; session layout {}-channel.",
                      match.matched_channels, match.silent_channels, match.unmatched_files.size(), session_channels_));
  for (const auto& m : match.channels)
    if (m.matched_file)
      channel_files_.push_back({source_dir_ / *m.matched_file, static_cast<std::uint32_t>(m.channel - 1)});
}

// Decides where the session is built, reserves its folder in the output folder and
// makes the scratch space.
void ReverseJob::reserve() {
  VolumeSource& vs = in_.env.volumes ? *in_.env.volumes : system_volume_source();
  const auto volumes = vs.list_mounted_volumes();
  const VolumeKind src_kind = classify_volume(source_dir_, volumes);
  const VolumeKind out_kind = classify_volume(output_dir_, volumes);
  // Only LocalFast volumes are read or built in place; any other kind gets throttled reads and a
  // local build.
  read_in_place_ = src_kind == VolumeKind::LocalFast;
  build_in_place_ = out_kind == VolumeKind::LocalFast;
  em_.log(fmt::format("Staging: source {} → {}; destination {} → {}.", volume_kind_name(src_kind),
                      read_in_place_ ? "read in place" : "throttled reads", volume_kind_name(out_kind),
                      build_in_place_ ? "build in place" : "build locally + copy to card"));

  // The session folder is reserved when its name is chosen; only it is ever removed.
  const LocalDateTime now = in_.env.now ? in_.env.now() : local_now();
  SessionFolder session;
  try {
    // The folder name comes from the FAT timestamp of the local time. A failure keeps the callee's
    // text after a prefix.
    session = reserve_session_folder(output_dir_, fat_timestamp(now));
  } catch (const Failure& e) {
    throw Failure(fmt::format("Could not create session folder: {}", e.what()));
  }
  // The guard is armed right after reservation, so any later throw removes the folder.
  session_guard_.path = session.path;
  session_dir_ = session.path;
  const fs::path temp_dir = in_.env.temp_dir ? *in_.env.temp_dir : default_temp_folder();
  if (int err = mark_session_unfinished(session_dir_))
    throw Failure(fmt::format("Could not create session folder: {}", os_error_text(err)));
  // The pointer is written after the unfinished mark, so a start after a hard kill can find this
  // folder.
  session_guard_.pointer = write_session_pointer(temp_dir, session_dir_);

  try {
    scratch_.emplace(create_local_scratch(temp_dir));
  } catch (const std::system_error& e) {
    throw Failure(fmt::format("Could not create local scratch folder: {}", os_error_text(e.code().value())));
  }
  normalize_dir_ = scratch_->path() / "normalize";
  if (int err = files::make_dirs(normalize_dir_))
    throw Failure(fmt::format("Could not create temp folder: {}", os_error_text(err)));
  // A scratch build reuses the session folder's name; write_session_log reads its id from that
  // name.
  build_dir_ = build_in_place_ ? session_dir_ : scratch_->path() / session_dir_.filename();
}

// Every matched source to mono 32-bit PCM at the session rate, in parallel on a bounded pool.
void ReverseJob::normalise() {
  em_.log(fmt::format("─── Normalize ({} source file(s) → {} Hz mono) ───", channel_files_.size(), p_.sample_rate));
  for (const auto& cf : channel_files_)
    em_.log(fmt::format("  ch.{:02} ← {} ({})", cf.channel + 1, lossy_utf8(cf.path.filename().native()),
                        format_size(file_size_or_zero(cf.path))));
  em_.progress(2.0f, fmt::format("Normalizing {} source file(s)…", channel_files_.size()));

  const unsigned cpus = in_.env.cpu_count ? in_.env.cpu_count : available_processors();
  const unsigned cap = read_in_place_ ? 8u : 2u;
  // cpus 0 is handled before the subtraction, which would wrap. For example, 12 CPUs give 8 in
  // place or 2 throttled, and 1 CPU gives 1.
  const unsigned limit = cpus == 0 ? 1u : std::clamp(cpus - 1, 1u, cap);
  struct TaskResult {
    std::optional<ChannelFile> ok;
    std::string error;
  };
  std::vector<TaskResult> results(channel_files_.size());
  {
    WorkerPool pool(limit);
    for (std::size_t i = 0; i < channel_files_.size(); ++i) {
      // Named by the 0-based channel, so channel index 3 writes ch_03.wav.
      const fs::path out = normalize_dir_ / fmt::format("ch_{:02}.wav", channel_files_[i].channel);
      // Each task writes only its own slot of results, which outlives the pool, so the results
      // need no lock.
      auto body = [this, &results, i, out] {
        TaskResult& r = results[i];
        try {
          r.ok = normalize_source(p_.ffmpeg_path, out, channel_files_[i], p_.sample_rate, stop_);
        } catch (const Failure& e) {
          r.error = e.what();
        } catch (const std::exception& e) {
          r.error = fmt::format("normalize task panicked: {}", e.what());
        } catch (...) {
          r.error = "normalize task panicked: unknown failure";
        }
      };
      try {
        pool.submit(body);
      } catch (const std::system_error& e) {
        // If a task cannot be submitted, the error goes in its slot and the other tasks go on.
        results[i].error = fmt::format("normalize task panicked: {}", e.what());
      }
    }
    // The pool ends with this scope, so no task is still running when the results are read.
    pool.wait();
  }
  std::optional<std::string> first_failure;
  // The failure reported is the first in channel order, not the first in time.
  for (auto& r : results) {
    if (r.ok) normalized_.push_back(*r.ok);
    else if (!first_failure) first_failure = r.error;
  }
  if (first_failure) generation_failure(*first_failure);
  // All tasks succeeded, but a raised stop still ends the run before the takes are written.
  if (stop_.load()) throw Stopped{};
}

// Interleaves the normalised sources into the session's take files, then notes how
// fast that went in the timing log.
void ReverseJob::write_takes() {
  em_.log(fmt::format("  Normalized {} file(s).", normalized_.size()));
  em_.log(fmt::format("─── Writing takes ({}-channel interleave) ───────", session_channels_));
  em_.progress(15.0f, "Interleaving channels and writing takes…");

  // Indexed by 0-based channel; a slot with no match keeps no reader.
  std::vector<ChannelSource> sources(session_channels_);
  try {
    for (const auto& nf : normalized_) {
      // A failure names the user's file, not its normalised copy in scratch space.
      std::string source_name;
      for (const auto& cf : channel_files_)
        if (cf.channel == nf.channel) source_name = lossy_utf8(cf.path.filename().native());
      WavData d = locate_wav_data(nf.path, source_name);
      // The session is as long as its longest source.
      total_frames_ = std::max(total_frames_, d.samples);
      if (nf.channel < session_channels_) sources[nf.channel].reader = SampleReader::open(nf.path, d.offset, d.samples);
    }
  } catch (const Failure& e) {
    generation_failure(e.what());
  }

  // Four bytes per sample per channel, so 16 channels give 64 bytes per frame.
  const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(session_channels_) * 4;
  tp_.started = Clock::now();
  tp_.emitter = &em_;
  tp_.bytes_per_frame = bytes_per_frame;
  tp_.total_bytes = total_frames_ * bytes_per_frame;
  // Building in place leaves room up to 88.6 percent; a scratch build stops near 24.2 so that the
  // copy can take over at 25.
  tp_.band = build_in_place_ ? 80.0f : 10.0f;
  try {
    takes_ = write_xlive_takes(
        build_dir_, sources, session_channels_, p_.sample_rate, total_frames_, stop_,
        [this](std::uint64_t done, std::uint64_t total, std::uint64_t take) {
          report_take_progress(tp_, done, total, take);
        },
        in_.env.take_data_limit);
  } catch (const Failure& e) {
    generation_failure(e.what());
  }
  // The normalised files are closed here; scratch space, which holds them, is released only at the
  // end of the run.
  sources.clear();  // closes the normalised files

  std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tp_.started).count());
  // Clamped to 1 ms so that the speed never divides by zero. For example, 100 MiB in 2000 ms gives
  // 50 MB/s.
  elapsed_ms = std::max<std::uint64_t>(elapsed_ms, 1);
  TimingRecord rec;
  rec.ts = format_rfc3339(utc_now(), Rfc3339Form::Micros);
  std::string name = build_dir_.filename().native();
  // Falls back to "reverse" when the folder name is not valid UTF-8.
  rec.run_id = is_valid_utf8(name) ? name : "reverse";
  rec.direction = "reverse";
  rec.phase = "write_takes";
  rec.bytes = tp_.total_bytes;
  rec.elapsed_ms = elapsed_ms;
  rec.mbps = (static_cast<double>(rec.bytes) / 1048576.0) / (static_cast<double>(elapsed_ms) / 1000.0);
  rec.os = "linux";
  rec.cpu_count = available_processors();
  rec.ram_gb = 0.0;
  append_timing_record(in_.config_dir, rec);
}

// The session's log file, carrying the session folder's hexadecimal id.
void ReverseJob::write_session_log() {
  // Band 80 gives 91.8 percent and band 10 gives 24.6 percent.
  em_.progress(static_cast<float>(static_cast<double>(tp_.band) * 0.96 + 15.0), "Writing session log…");
  std::uint32_t log_id = 0;
  {
    std::string name = build_dir_.filename().native();
    char* end = nullptr;
    errno = 0;
    unsigned long v = name.empty() ? 0 : std::strtoul(name.c_str(), &end, 16);
    // The name is used only when it is exactly 8 characters and all of it parses as hex:
    // "1A2B3C4D" becomes 0x1A2B3C4D. Any other name gets a fresh timestamp.
    if (!name.empty() && end && *end == '\0' && errno == 0 && v <= 0xFFFFFFFFul && name.size() == 8)
      log_id = static_cast<std::uint32_t>(v);
    else
      log_id = fat_timestamp(local_now());
  }
  try {
    sd_session::write_session_log(build_dir_, log_id, session_channels_, p_.sample_rate, takes_, p_.session_name);
  } catch (const Failure& e) {
    generation_failure(e.what());
  }
  total_output_ = kSessionLogBytes;
  // Every take adds its data and a fixed header; for example, two takes of 1000 data bytes give
  // kSessionLogBytes + 2000 + 2 × kTakeHeaderBytes.
  for (const auto& t : takes_) total_output_ += t.data_bytes + kTakeHeaderBytes;
}

// A session built in scratch space goes to the card, its log file last.
void ReverseJob::copy() {
  // An in-place build is already on the card.
  if (build_in_place_) return;
  em_.log(fmt::format("─── Copying session to destination ({}) ───", format_size(total_output_)));
  const auto copy_start = Clock::now();
  auto err = copy_session_folder(build_dir_, session_dir_, total_output_, stop_, [&](std::uint64_t done) {
    report_copy_progress(em_, total_output_, copy_start, done);
  });
  if (!err) return;
  // The partial copy is removed before the error or stop is raised.
  session_guard_.remove_now();
  if (err->kind == CopyError::Kind::Cancelled) throw Stopped{};
  throw Failure(fmt::format("Copy to destination failed: {}. Partial output removed.", err->text()));
}

void ReverseJob::complete() {
  // A failure to mark the session finished still removes the folder, through generation_failure.
  if (int err = session_guard_.finish()) generation_failure(os_error_text(err));
  // sample_rate is nonzero here, because validate() rejected 0.
  const double audio_secs = static_cast<double>(total_frames_) / static_cast<double>(p_.sample_rate);
  const double secs = secs_since(job_start_);
  em_.log("─── Done ────────────────────────────────────────");
  em_.log(fmt::format("  Wrote {} take file(s) ({}) across {} matched channel(s) in {}.", takes_.size(),
                      format_size(total_output_), normalized_.size(), format_duration(secs)));
  em_.progress(100.0f, "Complete!");
  LOG_INFO("sd_session",
           fmt::format("reverse_complete takes={} bytes={} elapsed={:.1f}s", takes_.size(), total_output_, secs));
  ReverseStats st;
  st.session_dir = lossy_utf8(session_dir_.native());
  st.channels_written = session_channels_;
  st.session_channels = session_channels_;
  st.matched_channels = normalized_.size();
  // Counts session channels that received no source; this is never negative.
  st.silent_channels = session_channels_ > normalized_.size() ? session_channels_ - normalized_.size() : 0;
  st.takes_created = takes_.size();
  st.total_output_bytes = total_output_;
  st.audio_length_secs = audio_secs;
  st.sample_rate = p_.sample_rate;
  st.elapsed_seconds = secs;
  // Released before "complete" is sent, for the same reason as on a stop.
  release_scratch();
  em_.send(complete_event(st));
}

}  // namespace

// The job object exists only for this call, so its guards clean up while a Failure propagates.
void reverse_job(ReverseJobInputs& in) { ReverseJob(in).run(); }

// Takes the inputs by value, so the job's references to them stay valid for the whole call.
void run_reverse_job(ReverseJobInputs in) {
  // Its own emitter, because the job's emitter is destroyed before the error is sent.
  ReverseEmitter em(in.app);
  try {
    reverse_job(in);
  } catch (const Failure& e) {
    em.send(error_event(e.what()));
  } catch (const std::exception& e) {
    em.send(error_event(e.what()));
  }
}

}  // namespace stemcard::sd_session
