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

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t file_size_or_zero(const fs::path& p) { return files::file_size(p).value_or(0); }

// Removes the reserved session folder unless the run completed.
struct SessionFolderGuard {
  std::optional<fs::path> path;
  bool keep = false;
  ~SessionFolderGuard() { remove_now(); }
  void remove_now() {
    if (path && !keep) files::remove_tree(*path);
    path.reset();
  }
};

struct TakeProgress {
  Clock::time_point started;
  std::atomic<std::uint64_t> last_take{0};
  const ReverseEmitter* emitter;
  std::uint64_t bytes_per_frame;
  std::uint64_t total_bytes;
  float base_percent = 15.0f;
  float band;
};

void report_take_progress(TakeProgress& st, std::uint64_t done, std::uint64_t total, std::uint64_t take) {
  float f = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
  std::string take_text = take_file_name(take == 0 ? 1 : take);
  std::uint64_t prev = st.last_take.exchange(take);
  if (take != 0 && take != prev) st.emitter->log(fmt::format("  Writing take {} …", take_text));
  ProgressUpdate p;
  // In double, narrowed once: single-precision arithmetic would send 88.599998 for 88.6.
  p.percent = static_cast<float>(static_cast<double>(st.base_percent) + static_cast<double>(st.band) * f * 0.92);
  p.step = fmt::format("Writing take {}…", take_text);
  p.eta_seconds = remaining_secs(f, secs_since(st.started));
  p.bytes_done = done * st.bytes_per_frame;
  p.bytes_total = st.total_bytes;
  p.phase = "write_takes";
  st.emitter->progress(p);
}

void report_copy_progress(const ReverseEmitter& em, std::uint64_t total, Clock::time_point start,
                          std::uint64_t done) {
  total = std::max<std::uint64_t>(total, 1);
  double f = static_cast<double>(done) / static_cast<double>(total);
  ProgressUpdate p;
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
  if (int err = files::make_dirs(session)) return classify_copy_error(err);
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(build, ec);
  if (ec) return classify_copy_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_regular_file(it->path(), sec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p.filename() != "SE_LOG.BIN"; });
  std::uint64_t before = 0;
  for (const auto& f : files) {
    if (stop.load()) return CopyError{CopyError::Kind::Cancelled};
    auto err = copy_file_verified(
        f, session / f.filename(), [&](std::uint64_t copied) { progress(before + copied); }, stop);
    if (err) return err;
    before += file_size_or_zero(f);
  }
  return std::nullopt;
}

void require_absolute(const std::string& path, const char* what) {
  if (path.empty() || path.front() != '/') throw Failure(fmt::format("{} must be an absolute path: {}", what, path));
}

}  // namespace

// --- small pieces -------------------------------------------------------------

std::optional<std::uint64_t> remaining_secs(double f, double elapsed) {
  if (!(f > 0.01) || !(elapsed > 0.4)) return std::nullopt;
  return to_u64_sat(std::round((1.0 - f) * elapsed / f));
}

std::optional<std::string> sample_rate_problem(std::uint32_t rate, std::uint32_t channels) {
  if (rate == 0) return std::string("Sample rate must be greater than 0 Hz.");
  if (!byte_rate_fits(rate, channels))
    return fmt::format(
        "Sample rate {} Hz is too high for a {}-channel session: the take header cannot hold its byte rate.", rate,
        channels);
  return std::nullopt;
}

ReverseParams decode_reverse_params(const Json& v) {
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
  if (const Json* l = r.get("channel_layout")) p.channel_layout = decode_channel_layout(*l);
  p.session_name = decode::optional_string(r.get("session_name"));
  p.ffmpeg_path = decode::string(r.require("ffmpeg_path"));
  return p;
}

WavData locate_wav_data(const fs::path& file, const std::string& source_name) {
  files::UniqueFd fd = files::open_fd(file, O_RDONLY);
  if (!fd) throw Failure(last_os_error());
  wav::ChunkWalker w(fd.get());
  if (w.read_header() != wav::Form::Riff) throw Failure(fmt::format("not a RIFF/WAVE file: {}", file.string()));
  auto read_failure = [](const files::ReadResult& r) {
    return Failure(r.error ? os_error_text(r.error) : std::string("failed to fill whole buffer: unexpected end of file"));
  };
  for (;;) {
    auto c = w.next();
    if (!c) throw read_failure(w.last_read());
    if (c->is("fmt ")) {
      unsigned char fmt16[16];
      if (auto r = w.read_at(c->body, fmt16, sizeof fmt16); !r.complete(sizeof fmt16)) throw read_failure(r);
    } else if (c->is("data")) {
      const std::uint64_t offset = c->body;
      // Past 4 GiB of samples a plain WAV header cannot state the length (ffmpeg leaves the
      // size at its maximum). Reading only what the header states would cut the source short
      // and report success, so such a source fails instead.
      if (auto size = w.size(); size && *size > offset) {
        const std::uint64_t present = *size - offset;
        if (present > 0xFFFFFFFFull && present > c->size)
          throw Failure(fmt::format(
              "{} holds more than 4 GiB of normalised audio, which a WAV file cannot describe; split the source "
              "into shorter files",
              source_name));
      }
      return {offset, c->size / 4};
    }
  }
}

ChannelFile normalize_source(const std::string& ffmpeg, const fs::path& output, const ChannelFile& src,
                             std::uint32_t sample_rate, const std::atomic<bool>& stop) {
  // A stop that came before this task started needs no child at all.
  if (stop.load()) throw Failure(std::string(kWaitCancelled));
  std::vector<std::string> args = {"-hide_banner", "-y",  "-i",          lossy_utf8(src.path.native()),
                                   "-af",          "pan=mono|c0=c0", "-ar", std::to_string(sample_rate),
                                   "-ac",          "1",   "-c:a",        "pcm_s32le",
                                   "-f",           "wav", lossy_utf8(output.native())};
  std::unique_ptr<FfmpegChild> child;
  try {
    child = FfmpegChild::spawn(ffmpeg, args);
  } catch (const std::system_error& e) {
    throw Failure(ffmpeg_spawn_error(e.code().value()));
  }
  WaitOutcome w = wait_with_watchdog(*child, output, stop);
  if (!w.ok()) throw Failure(w.error);
  if (!w.status->success()) {
    std::error_code ec;
    fs::remove(output, ec);
    throw Failure(fmt::format("Could not decode '{}':\n    {}", lossy_utf8(src.path.filename().native()),
                              ffmpeg_stderr_tail(child->stderr_text())));
  }
  return {output, src.channel};
}

// --- the job ------------------------------------------------------------------

void reverse_job(ReverseJobInputs& in) {
  const ReverseParams& p = in.params;
  const std::atomic<bool>& stop = *in.stop;
  ReverseEmitter em(in.app);
  const auto job_start = Clock::now();
  LOG_INFO("sd_session", "reverse_started");

  // Checks that guard what the page may make the job run or write.
  require_absolute(p.source_dir, "Source folder");
  require_absolute(p.output_dir, "Output folder");
  {
    std::optional<std::string> refused;
    if (in.env.check_ffmpeg) {
      refused = in.env.check_ffmpeg(p.ffmpeg_path);
    } else if (in.app) {
      refused = validate_ffmpeg_path(p.ffmpeg_path, *in.app);
    } else {
      refused = "FFmpeg location cannot be checked.";
    }
    if (refused) throw Failure(*refused);
  }

  const fs::path source_dir = p.source_dir;
  const fs::path output_dir = p.output_dir;

  // 2-3. Listing and matching.
  std::vector<fs::path> listed;
  try {
    listed = list_source_audio(source_dir);
  } catch (const std::system_error& e) {
    throw Failure(fmt::format("Could not read source folder: {}", os_error_text(e.code().value())));
  }
  ReverseMatchPreview match = match_sources_to_slots(p.track_list, p.channel_prefix, listed);
  const std::uint16_t session_channels = resolve_session_channels(p.channel_layout, match.max_matched_channel);
  if (match.matched_channels == 0) throw Failure("No source files matched this mapping.");
  if (auto problem = sample_rate_problem(p.sample_rate, session_channels)) throw Failure(*problem);

  // 4.
  em.send(started_event(match.matched_channels, match.silent_channels, listed.size(), session_channels));
  em.log(fmt::format("Matched {} channel(s); {} will be silent; {} source file(s) unmatched; session layout {}-channel.",
                     match.matched_channels, match.silent_channels, match.unmatched_files.size(), session_channels));

  // 5.
  std::vector<ChannelFile> channel_files;
  for (const auto& m : match.channels)
    if (m.matched_file) channel_files.push_back({source_dir / *m.matched_file, static_cast<std::uint32_t>(m.channel - 1)});

  // 6.
  VolumeSource& vs = in.env.volumes ? *in.env.volumes : system_volume_source();
  const auto volumes = vs.list_mounted_volumes();
  const VolumeKind src_kind = classify_volume(source_dir, volumes);
  const VolumeKind out_kind = classify_volume(output_dir, volumes);
  const bool read_in_place = src_kind == VolumeKind::LocalFast;
  const bool build_in_place = out_kind == VolumeKind::LocalFast;
  em.log(fmt::format("Staging: source {} → {}; destination {} → {}.", volume_kind_name(src_kind),
                     read_in_place ? "read in place" : "throttled reads", volume_kind_name(out_kind),
                     build_in_place ? "build in place" : "build locally + copy to card"));

  // 7. The session folder is reserved when its name is chosen; only it is ever removed.
  SessionFolderGuard session_guard;
  SessionFolder session;
  {
    const LocalDateTime now = in.env.now ? in.env.now() : local_now();
    try {
      session = reserve_session_folder(output_dir, fat_timestamp(now));
    } catch (const Failure& e) {
      throw Failure(fmt::format("Could not create session folder: {}", e.what()));
    }
    session_guard.path = session.path;
  }
  const fs::path& session_dir = session.path;

  // 8.
  std::optional<ScratchGuard> scratch;
  try {
    scratch.emplace(create_local_scratch(in.env.temp_dir ? *in.env.temp_dir : default_temp_folder()));
  } catch (const std::system_error& e) {
    throw Failure(fmt::format("Could not create local scratch folder: {}", os_error_text(e.code().value())));
  }
  const fs::path normalize_dir = scratch->path() / "normalize";
  if (int err = files::make_dirs(normalize_dir)) throw Failure(fmt::format("Could not create temp folder: {}", os_error_text(err)));
  const fs::path build_dir = build_in_place ? session_dir : scratch->path() / session_dir.filename();

  // Scratch space goes before a terminal event is sent: whoever waits for that event
  // (a runner about to exit, a test) sees nothing of the run left behind.
  auto release_scratch = [&] {
    if (scratch) scratch->release();
  };

  // Generation failures from here on remove the session folder; a stop is no error.
  auto generation_failure = [&](const std::string& text) {
    session_guard.remove_now();
    if (text == kWaitCancelled || stop.load()) {
      release_scratch();
      em.send(stopped_event());
      return;
    }
    throw Failure(fmt::format("Generation failed: {}. Partial output removed.", text));
  };

  // 9-10.
  em.log(fmt::format("─── Normalize ({} source file(s) → {} Hz mono) ───", channel_files.size(), p.sample_rate));
  for (const auto& cf : channel_files)
    em.log(fmt::format("  ch.{:02} ← {} ({})", cf.channel + 1, lossy_utf8(cf.path.filename().native()),
                       format_size(file_size_or_zero(cf.path))));
  em.progress(2.0f, fmt::format("Normalizing {} source file(s)…", channel_files.size()));

  // 11-13. Parallel normalisations on a bounded pool.
  const unsigned cpus = in.env.cpu_count ? in.env.cpu_count : available_processors();
  const unsigned cap = read_in_place ? 8u : 2u;
  const unsigned limit = cpus == 0 ? 1u : std::clamp(cpus - 1, 1u, cap);
  struct TaskResult {
    std::optional<ChannelFile> ok;
    std::string error;
  };
  std::vector<TaskResult> results(channel_files.size());
  {
    WorkerPool pool(limit);
    for (std::size_t i = 0; i < channel_files.size(); ++i) {
      const fs::path out = normalize_dir / fmt::format("ch_{:02}.wav", channel_files[i].channel);
      auto body = [&, i, out] {
        TaskResult& r = results[i];
        try {
          r.ok = normalize_source(p.ffmpeg_path, out, channel_files[i], p.sample_rate, stop);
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
        results[i].error = fmt::format("normalize task panicked: {}", e.what());
      }
    }
    pool.wait();
  }
  std::vector<ChannelFile> normalized;
  std::optional<std::string> first_failure;
  for (auto& r : results) {
    if (r.ok) normalized.push_back(*r.ok);
    else if (!first_failure) first_failure = r.error;
  }

  // 14.
  if (first_failure) return generation_failure(*first_failure);
  if (stop.load()) {
    session_guard.remove_now();
    release_scratch();
    em.send(stopped_event());
    return;
  }

  // 15.
  em.log(fmt::format("  Normalized {} file(s).", normalized.size()));
  em.log(fmt::format("─── Writing takes ({}-channel interleave) ───────", session_channels));
  em.progress(15.0f, "Interleaving channels and writing takes…");

  // 16.
  std::vector<ChannelSource> sources(session_channels);
  std::uint64_t total_frames = 0;
  try {
    for (const auto& nf : normalized) {
      // A failure names the user's file, not its normalised copy in scratch space.
      std::string source_name;
      for (const auto& cf : channel_files)
        if (cf.channel == nf.channel) source_name = lossy_utf8(cf.path.filename().native());
      WavData d = locate_wav_data(nf.path, source_name);
      total_frames = std::max(total_frames, d.samples);
      if (nf.channel < session_channels) sources[nf.channel].reader = SampleReader::open(nf.path, d.offset, d.samples);
    }
  } catch (const Failure& e) {
    return generation_failure(e.what());
  }

  // 17.
  const bool copy_after = !build_in_place;
  const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(session_channels) * 4;
  TakeProgress tp;
  tp.started = Clock::now();
  tp.emitter = &em;
  tp.bytes_per_frame = bytes_per_frame;
  tp.total_bytes = total_frames * bytes_per_frame;
  tp.band = copy_after ? 10.0f : 80.0f;
  std::vector<TakeInfo> takes;
  try {
    takes = write_xlive_takes(
        build_dir, sources, session_channels, p.sample_rate, total_frames, stop,
        [&](std::uint64_t done, std::uint64_t total, std::uint64_t take) { report_take_progress(tp, done, total, take); },
        in.env.take_data_limit);
  } catch (const Failure& e) {
    return generation_failure(e.what());
  }
  sources.clear();  // closes the normalised files

  // 18.
  {
    std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tp.started).count());
    elapsed_ms = std::max<std::uint64_t>(elapsed_ms, 1);
    TimingRecord rec;
    rec.ts = format_rfc3339(utc_now(), Rfc3339Form::Micros);
    std::string name = build_dir.filename().native();
    rec.run_id = is_valid_utf8(name) ? name : "reverse";
    rec.direction = "reverse";
    rec.phase = "write_takes";
    rec.bytes = tp.total_bytes;
    rec.elapsed_ms = elapsed_ms;
    rec.mbps = (static_cast<double>(rec.bytes) / 1048576.0) / (static_cast<double>(elapsed_ms) / 1000.0);
    rec.os = "linux";
    rec.cpu_count = available_processors();
    rec.ram_gb = 0.0;
    append_timing_record(in.config_dir, rec);
  }

  // 19-20.
  em.progress(static_cast<float>(static_cast<double>(tp.band) * 0.96 + 15.0), "Writing session log…");
  std::uint32_t log_id = 0;
  {
    std::string name = build_dir.filename().native();
    char* end = nullptr;
    errno = 0;
    unsigned long v = name.empty() ? 0 : std::strtoul(name.c_str(), &end, 16);
    if (!name.empty() && end && *end == '\0' && errno == 0 && v <= 0xFFFFFFFFul && name.size() == 8)
      log_id = static_cast<std::uint32_t>(v);
    else
      log_id = fat_timestamp(local_now());
  }
  try {
    write_session_log(build_dir, log_id, session_channels, p.sample_rate, takes, p.session_name);
  } catch (const Failure& e) {
    return generation_failure(e.what());
  }

  // 21.
  std::uint64_t total_output = kSessionLogBytes;
  for (const auto& t : takes) total_output += t.data_bytes + kTakeHeaderBytes;
  const double audio_secs = static_cast<double>(total_frames) / static_cast<double>(p.sample_rate);

  // 22.
  if (copy_after) {
    em.log(fmt::format("─── Copying session to destination ({}) ───", format_size(total_output)));
    const auto copy_start = Clock::now();
    auto err = copy_session_folder(build_dir, session_dir, total_output, stop, [&](std::uint64_t done) {
      report_copy_progress(em, total_output, copy_start, done);
    });
    if (err) {
      session_guard.remove_now();
      if (err->kind == CopyError::Kind::Cancelled) {
        release_scratch();
        em.send(stopped_event());
        return;
      }
      throw Failure(fmt::format("Copy to destination failed: {}. Partial output removed.", err->text()));
    }
  }

  // 23.
  session_guard.keep = true;
  const double secs = secs_since(job_start);
  em.log("─── Done ────────────────────────────────────────");
  em.log(fmt::format("  Wrote {} take file(s) ({}) across {} matched channel(s) in {}.", takes.size(),
                     format_size(total_output), normalized.size(), format_duration(secs)));
  em.progress(100.0f, "Complete!");
  LOG_INFO("sd_session", fmt::format("reverse_complete takes={} bytes={} elapsed={:.1f}s", takes.size(), total_output, secs));
  ReverseStats st;
  st.session_dir = lossy_utf8(session_dir.native());
  st.channels_written = session_channels;
  st.session_channels = session_channels;
  st.matched_channels = normalized.size();
  st.silent_channels = session_channels > normalized.size() ? session_channels - normalized.size() : 0;
  st.takes_created = takes.size();
  st.total_output_bytes = total_output;
  st.audio_length_secs = audio_secs;
  st.sample_rate = p.sample_rate;
  st.elapsed_seconds = secs;
  release_scratch();
  em.send(complete_event(st));
}

void run_reverse_job(ReverseJobInputs in) {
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
