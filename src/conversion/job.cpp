#include "conversion/job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "conversion/events.h"
#include "conversion/scan.h"
#include "estimation/display.h"
#include "estimation/staging_plan.h"
#include "shell/api.h"
#include "staging/copy.h"
#include "staging/ffmpeg.h"
#include "staging/scratch.h"
#include "staging/volumes.h"
#include "troubleshoot/log.h"
#include "util/json.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/worker_pool.h"
#include "track_mappings/mapping.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace stemcard {

namespace {

std::mutex g_env_mutex;
ConversionEnv g_env;

constexpr std::string_view kCancelled = kWaitCancelled;

// A path as an ffmpeg argument: text that is not UTF-8 cannot be passed faithfully.
std::string path_arg(const fs::path& p) { return is_valid_utf8(p.native()) ? p.native() : std::string(); }

std::string file_name_text(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// The card file's name without its final ".WAV".
std::string card_stem(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".WAV") == 0) name.resize(name.size() - 4);
  return name;
}

std::uint64_t file_size_or_zero(const fs::path& p) { return files::file_size(p).value_or(0); }

bool path_exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A move to a piece's final name failed: neither the temporary file nor a partial copy
// at the final name may stay behind (a folder standing there is not ours and stays).
void drop_failed_move(const fs::path& tmp, const fs::path& target) {
  ::unlink(tmp.c_str());
  ::unlink(target.c_str());
}

std::string pad_right(const std::string& s, std::size_t width) {
  std::size_t n = text::char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

struct JobFailure {
  std::string message;
};

struct NamedTrack {
  std::size_t slot_index;  // from 0
  std::string name;        // trimmed
  std::size_t slot() const { return slot_index + 1; }
};

// The job's state and phases. One object per run, on the job's own thread; the
// extraction tasks share only what they are handed.
class ForwardJob {
 public:
  ForwardJob(const ConversionParams& params, std::shared_ptr<std::atomic<bool>> stop, ShellApi& sink,
             const ConversionEnv& env)
      : p_(params), stop_(std::move(stop)), sink_(sink), env_(env) {}

  // true: complete or stopped (terminal event sent). Throws JobFailure.
  void run();

 private:
  // ---- reporting ----
  void line(const std::string& text) {
    LOG_INFO("conversion::log", text);
    emit_conversion_event(sink_, conversion_event::log(text));
  }
  [[noreturn]] void fail_line(const std::string& text) {
    LOG_ERROR("conversion::log", text);
    throw JobFailure{text};
  }
  [[noreturn]] void fail(const std::string& text) { throw JobFailure{text}; }
  void status(const std::string& text) { LOG_INFO("conversion", text); }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  std::optional<double> eta(float percent) const {
    double f = static_cast<double>(percent) / 100.0;
    double e = elapsed();
    if (e > 0 && f > 0.02 && f < 1.0) return e * (1.0 - f) / f;
    return std::nullopt;
  }
  void progress(float percent, std::string step, bool with_eta = false, std::optional<std::string> phase = {},
                std::optional<std::uint64_t> done = {}, std::optional<std::uint64_t> total = {}) {
    ProgressInfo info;
    info.percent = percent;
    info.step = std::move(step);
    if (with_eta) info.eta_seconds = eta(percent);
    info.bytes_done = done;
    info.bytes_total = total;
    info.phase = std::move(phase);
    emit_conversion_event(sink_, conversion_event::progress(info));
  }
  bool stop_requested() const { return stop_->load(); }
  // Scratch space goes before the terminal event: whoever acts on that event (a process
  // about to end, a test) must find none of it left.
  void release_scratch() {
    if (landing_) drop_scratch_guard(*landing_);
    if (scratch_) drop_scratch_guard(*scratch_);
  }
  void send_stopped() {
    release_scratch();
    emit_conversion_event(sink_, conversion_event::stopped());
  }
  // A stop that came once `folder` began to fill: what the run wrote there goes, then
  // "stopped" is sent. Returns false, the run's answer for "stopped".
  bool stop_and_clean() {
    cleanup_partial_output({build_dir_, output_dir_});
    send_stopped();
    return false;
  }

  // Files this run created; the clean-up after a stop removes these and nothing else.
  void note_written(const fs::path& p) {
    std::lock_guard lock(written_mutex_);
    written_.insert(p.native());
  }
  bool was_written(const fs::path& p) {
    std::lock_guard lock(written_mutex_);
    return written_.count(p.native()) > 0;
  }
  void cleanup_partial_output(std::initializer_list<fs::path> folders);

  // ---- phases ----
  void setup();
  void check_output_folder();
  void discover();
  void check_sample_rates();
  void check_complete();
  void plan_staging();
  bool stage_in();  // false: stopped
  bool extract();   // false: stopped
  bool concatenate();
  bool rename_tracks();
  bool stage_out();
  void complete();

  // ---- extraction task ----
  struct TaskInput {
    fs::path card_file;
    std::string stem;
    std::size_t slot_index;
    std::optional<std::uint16_t> channels;  // the card file's channel count, when its header tells
    std::optional<std::uint64_t> frames;    // the card file's length, when its header tells
  };
  std::optional<std::string> extract_channel_segment(const TaskInput& in);
  std::optional<std::string> run_extraction(const TaskInput& in, const fs::path& seg, const fs::path& tmp);
  fs::path segment_path(const std::string& stem, std::size_t slot) const {
    return build_dir_ / fmt::format("{}-{:02}.wav", stem, slot);
  }
  fs::path track_path(const NamedTrack& t) const { return build_dir_ / fmt::format("TRACK-{:02}.wav", t.slot()); }
  std::optional<std::string> join_track(const NamedTrack& t, const std::vector<fs::path>& pieces);
  std::string free_output_name(const std::string& base, const std::set<std::string>& moved_away);

  const ConversionParams& p_;
  std::shared_ptr<std::atomic<bool>> stop_;
  ShellApi& sink_;
  ConversionEnv env_;
  Clock::time_point start_ = Clock::now();

  fs::path input_dir_;
  fs::path output_dir_;
  std::vector<NamedTrack> tracks_;
  CardScan scan_;
  std::vector<fs::path> work_list_;
  std::uint64_t input_total_ = 0;

  std::vector<MountedVolume> volumes_;
  fs::path temp_dir_;
  StagingInputs inputs_;
  StagingStrategy strategy_ = StagingStrategy::Direct;
  std::optional<ScratchGuard> scratch_;
  // The marked folder inside the output folder where files are finished before they are
  // renamed into place (the destination scratch folder itself when there is one).
  std::optional<ScratchGuard> landing_;
  fs::path landing_dir_;
  StagingDirs dirs_;
  fs::path build_dir_;

  std::size_t total_segments_ = 0;
  std::atomic<std::size_t> done_{0};
  std::size_t extraction_failures_ = 0;
  std::mutex segments_mutex_;
  std::set<std::string> segments_ok_;
  std::map<std::string, std::uint16_t> take_channels_;  // work-list file → channel count, when its header tells
  std::set<std::size_t> joined_;  // slot indexes with a joined track
  std::size_t concat_errors_ = 0;
  // Named tracks that lack audio: the card files missing from each, and whether its join failed.
  struct Incomplete {
    std::string name;
    std::vector<std::string> missing_takes;
    bool join_failed = false;
  };
  std::vector<Incomplete> incomplete_;

  std::map<std::string, std::size_t> use_count_;
  std::set<std::string> output_names_;
  // A track under its name: in the output folder, or in the build folder until it is copied over.
  struct Output {
    fs::path path;
    std::string joined;  // the joined file's name (TRACK-NN.wav), for the job log
    std::string base;    // the base its name was chosen from; a taken name counts on from it
  };
  std::vector<Output> outputs_;
  std::uint64_t output_bytes_ = 0;
  std::optional<double> audio_length_;

  std::mutex written_mutex_;
  std::set<std::string> written_;
};

void ForwardJob::cleanup_partial_output(std::initializer_list<fs::path> folders) {
  line("Cleaning up partial output…");
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    if (!seen.insert(folder.native()).second) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    std::vector<fs::path> victims;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = folder / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (was_written(path)) victims.push_back(path);
    }
    ::closedir(dir);
    for (const auto& v : victims) ::unlink(v.c_str());
  }
}

void ForwardJob::run() {
  setup();
  check_output_folder();
  discover();
  plan_staging();
  if (!stage_in()) return;
  if (!extract()) return;
  if (!concatenate()) return;
  if (!rename_tracks()) return;
  if (!stage_out()) return;
  check_complete();
  complete();
}

void ForwardJob::setup() {
  start_ = Clock::now();
  status("conversion_started");
  for (std::size_t i = 0; i < p_.track_list.size(); ++i) {
    std::string_view t = text::trim(p_.track_list[i]);
    if (!t.empty()) tracks_.push_back({i, std::string(t)});
  }
  line("─── Setup ───────────────────────────────────────");
  line(fmt::format("  Input:    {}", p_.input_dir));
  line(fmt::format("  Output:   {}", p_.output_dir));
  line(fmt::format("  FFmpeg:   {}", p_.ffmpeg_path));
  line(fmt::format("  Tracks:   {} configured", tracks_.size()));
  for (const auto& t : tracks_) line(fmt::format("    ch.{:02} → {}", t.slot(), t.name));
  if (tracks_.empty()) fail_line("No tracks have been named. Please add a track mapping before converting.");

  // Folders come from the page: relative ones would resolve against wherever the
  // program happens to run.
  input_dir_ = fs::path(p_.input_dir);
  output_dir_ = fs::path(p_.output_dir);
  // A NUL would silently cut the path short at the system call.
  auto usable = [](const std::string& s, const fs::path& p) {
    return p.is_absolute() && s.find('\0') == std::string::npos;
  };
  if (!usable(p_.input_dir, input_dir_)) fail_line("The input folder must be an absolute path.");
  if (!usable(p_.output_dir, output_dir_)) fail_line("The output folder must be an absolute path.");
  // The page names the program to run; only the one this computer provides is run.
  if (auto refused = validate_ffmpeg_path(p_.ffmpeg_path, sink_)) fail_line(*refused);
}

void ForwardJob::check_output_folder() {
  // Finishing a killed run's renames here puts its tracks in this folder: the user reads why.
  for (const auto& warning : sweep_output_folder(output_dir_)) line("  NOTE: " + warning);
  DIR* dir = ::opendir(output_dir_.c_str());
  if (!dir) fail(os_error_text(errno));
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".DS_Store") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  if (!empty) fail_line("Output folder must be empty. Please clear it or choose a different folder.");
  status("phase=discovery");
  progress(0.0f, "Scanning input folder for WAV files…");
  line("─── Discovery ───────────────────────────────────");
}

void ForwardJob::discover() {
  auto t0 = Clock::now();
  try {
    scan_ = scan_input_folder(input_dir_);
  } catch (const ScanError& e) {
    fail(e.what());
  }
  for (const auto& z : scan_.zero_byte)
    line(fmt::format("  SKIP (zero-byte / incomplete recording): {}", file_name_text(z)));
  for (const auto& [path, reason] : scan_.skipped) line(fmt::format("  SKIP ({}): {}", reason, file_name_text(path)));
  if (scan_.valid.empty()) fail_line("No valid WAV files found in the input folder.");
  for (const auto& v : scan_.valid) {
    std::uint64_t size = file_size_or_zero(v);
    input_total_ += size;
    line(fmt::format("  {} {}", pad_right(file_name_text(v), 30), format_size(size)));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  line(fmt::format("  {} valid file(s), {} total  [{} zero-byte, {} skipped]  ({})", scan_.valid.size(),
                   format_size(input_total_), scan_.zero_byte.size(), scan_.skipped.size(), format_duration(secs)));
  // A take cut short (card pulled, power lost) is converted from what it holds, but every
  // track is then shorter than the card says and later takes move earlier: the user is told.
  for (const auto& v : scan_.valid) {
    auto f = probe_wav_format(v);
    // A size never finalised (0 or all ones) states nothing.
    if (!f || f->sample_rate == 0 || f->data_bytes == 0 || f->data_bytes == 0xFFFFFFFFu) continue;
    auto present = wav_frames(*f, file_size_or_zero(v));
    if (!present) continue;
    const std::uint64_t stated = f->data_bytes / (static_cast<std::uint64_t>(f->bits_per_sample / 8) * f->channels);
    if (*present >= stated) continue;
    const std::uint64_t missing = stated - *present;
    // Whole milliseconds below 0.1 s (at least 1, as something is missing). What rounds to
    // 100 ms is given in seconds, where one decimal already reads "0.1 s".
    const std::uint64_t ms = std::max<std::uint64_t>(1, (missing * 1000 + f->sample_rate / 2) / f->sample_rate);
    const std::string shortfall =
        ms < 100 ? fmt::format("{} ms", ms)
                 : fmt::format("{:.1f} s", static_cast<double>(missing) / static_cast<double>(f->sample_rate));
    line(fmt::format("  NOTE: {} holds {} of the {} frames its header states; every track is {} shorter than the "
                     "card's header says.",
                     file_name_text(v), *present, stated, shortfall));
  }
  work_list_ = scan_.valid;
  check_sample_rates();
  emit_conversion_event(sink_, conversion_event::started(scan_.valid.size(), tracks_.size()));
  progress(1.0f, fmt::format("Found {} WAV file(s) — preparing {} track(s)…", scan_.valid.size(), tracks_.size()));
}

// Pieces are joined without re-encoding, so takes of different rates would give a track
// in which part of the audio plays at the wrong speed. The odd takes are those off the
// rate most takes share (the first take's on a tie).
void ForwardJob::check_sample_rates() {
  std::vector<std::pair<fs::path, std::uint32_t>> rates;
  std::map<std::uint32_t, std::size_t> count;
  for (const auto& v : scan_.valid) {
    auto f = probe_wav_format(v);
    if (!f || f->sample_rate == 0) continue;
    rates.emplace_back(v, f->sample_rate);
    ++count[f->sample_rate];
  }
  if (count.size() <= 1) return;
  std::uint32_t common = rates.front().second;
  for (const auto& [rate, n] : count)
    if (n > count[common]) common = rate;
  std::string odd;
  std::size_t n_odd = 0;
  for (const auto& [path, rate] : rates) {
    if (rate == common) continue;
    odd += fmt::format("{}{} ({} Hz)", odd.empty() ? "" : ", ", file_name_text(path), rate);
    ++n_odd;
  }
  fail_line(fmt::format(
      "The takes in this folder differ in sample rate and cannot be joined into one track: {} {} not match the "
      "other takes ({} Hz). Put the takes of each rate in a folder of their own and convert them separately.",
      odd, n_odd == 1 ? "does" : "do", common));
}

void ForwardJob::plan_staging() {
  VolumeSource& source = env_.volumes ? *env_.volumes : system_volume_source();
  volumes_ = source.list_mounted_volumes();
  temp_dir_ = env_.temp_dir ? *env_.temp_dir : default_temp_folder();
  try {
    inputs_ = measure_staging(input_dir_, scan_.valid, output_dir_, tracks_.size(), temp_dir_, volumes_, source);
  } catch (const std::exception& e) {
    fail_line(fmt::format("Could not check free disk space: {}", e.what()));
  }
  StagingDecision d = choose_staging_strategy(inputs_, p_.allow_direct);
  switch (d.outcome) {
    case StagingDecision::Outcome::NeedsDirectConfirmation:
      fail_line(
          "There isn't enough free space to make a temporary copy of the SD card. Start the conversion again and "
          "choose “Convert from SD Card”.");
    case StagingDecision::Outcome::Insufficient:
      fail_line(fmt::format(
          "Not enough disk space — need {} more on the output drive. Free up space or choose a different output folder.",
          format_size(d.required > d.available ? d.required - d.available : 0)));
    case StagingDecision::Outcome::Ready:
      break;
  }
  strategy_ = d.strategy;
  try {
    switch (strategy_) {
      case StagingStrategy::LocalScratch:
        if (inputs_.stage_in || inputs_.stage_out) scratch_.emplace(create_local_scratch(temp_dir_));
        break;
      case StagingStrategy::LocalInputOnly:
        scratch_.emplace(create_local_scratch(temp_dir_));
        break;
      case StagingStrategy::DestinationScratch:
        scratch_.emplace(create_destination_scratch(output_dir_, temp_dir_));
        break;
      case StagingStrategy::Direct:
        break;
    }
  } catch (const std::system_error& e) {
    fail_line(fmt::format("Could not create temporary staging folder: {}", os_error_text(e.code())));
  }
  fs::path scratch = scratch_ ? scratch_->path() : output_dir_;
  dirs_ = plan_staging_dirs(strategy_, input_dir_, output_dir_, scratch, volumes_);
  std::error_code ec;
  if (dirs_.stage_in) fs::create_directories(dirs_.read_dir, ec);
  if (dirs_.stage_out) fs::create_directories(dirs_.build_dir, ec);
  build_dir_ = dirs_.build_dir;
  // Unfinished work never stands in the output folder under a name a user could take for
  // a track: pieces are built, and copies made, in a marked folder there (which the next
  // start removes after a kill), and each track is renamed into place once complete.
  try {
    if (strategy_ == StagingStrategy::DestinationScratch) {
      landing_dir_ = scratch_->path();
    } else {
      landing_.emplace(create_destination_scratch(output_dir_, temp_dir_));
      landing_dir_ = landing_->path();
    }
  } catch (const std::system_error& e) {
    fail_line(fmt::format("Could not create temporary staging folder: {}", os_error_text(e.code())));
  }
  if (build_dir_ == output_dir_) build_dir_ = landing_dir_;

  if (!(strategy_ == StagingStrategy::LocalScratch && !scratch_)) {
    std::string what;
    switch (strategy_) {
      case StagingStrategy::LocalScratch: what = "temporary copy on this computer"; break;
      case StagingStrategy::LocalInputOnly:
        what = "input copied to this computer, tracks built on the destination (not enough local space for both)";
        break;
      case StagingStrategy::DestinationScratch:
        what = "temporary copy on the destination drive (not enough space on this computer)";
        break;
      case StagingStrategy::Direct:
        what = inputs_.stage_in ? "none, reading the input folder directly (not enough space for a temporary copy)"
                                : "none, building tracks directly on the destination (not enough local space)";
        break;
    }
    line(fmt::format("  Staging:  {}  (stage_in={} stage_out={}, scratch: {})", what, dirs_.stage_in,
                     dirs_.stage_out, lossy_utf8(scratch.native())));
  }
  status(fmt::format("staging strategy={} input_bytes={} est_output_bytes={} local_free={} dest_free={}",
                     staging_strategy_name(strategy_), inputs_.input_bytes, inputs_.est_output_bytes,
                     inputs_.local_free, inputs_.dest_free));
}

bool ForwardJob::stage_in() {
  if (!dirs_.stage_in) return true;
  line(fmt::format("─── Staging input ({} file(s) → scratch) ───", scan_.valid.size()));
  std::vector<fs::path> copies;
  std::uint64_t copied_before = 0;
  for (const auto& src : scan_.valid) {
    if (stop_requested()) {
      send_stopped();
      return false;
    }
    fs::path dest = dirs_.read_dir / src.filename();
    std::string name = file_name_text(src);
    auto on_progress = [&](std::uint64_t copied) {
      std::uint64_t done = copied_before + copied;
      float percent = input_total_ == 0
                          ? 1.0f
                          : 1.0f + static_cast<float>(done) / static_cast<float>(input_total_);
      progress(percent, fmt::format("Copying {} to scratch…", name), true, "stage_in", done, input_total_);
    };
    // A scratch copy on this computer is thrown away after the job (and by the next start's
    // sweep after a crash), so it need not be forced to disk; it is still read back and checked.
    const CopySync sync = strategy_ == StagingStrategy::DestinationScratch ? CopySync::ToDisk : CopySync::CacheOnly;
    auto err = copy_file_verified(src, dest, on_progress, *stop_, sync);
    if (err) {
      if (err->kind == CopyError::Kind::Cancelled) {
        send_stopped();
        return false;
      }
      fail_line(fmt::format("Failed staging input '{}': {}", name, err->text()));
    }
    copied_before += file_size_or_zero(dest);
    copies.push_back(dest);
  }
  work_list_ = std::move(copies);
  return true;
}

std::optional<std::string> ForwardJob::run_extraction(const TaskInput& in, const fs::path& seg,
                                                      const fs::path& tmp) {
  if (in.channels && in.slot_index >= *in.channels)
    return fmt::format("this file has only {} channel(s), so ch.{:02} cannot be extracted", *in.channels,
                       in.slot_index + 1);
  note_written(tmp);
  note_written(seg);
  std::unique_ptr<FfmpegChild> child;
  try {
    child = FfmpegChild::spawn(p_.ffmpeg_path, extraction_args(in.card_file, in.slot_index, tmp));
  } catch (const std::system_error& e) {
    return ffmpeg_spawn_error(e.code().value());
  }
  WaitOutcome w = wait_with_watchdog(*child, tmp, *stop_);
  std::error_code ec;
  if (!w.ok()) {
    fs::remove(tmp, ec);
    return w.error;
  }
  if (!w.status->success()) {
    std::string tail = ffmpeg_stderr_tail(child->stderr_text());
    fs::remove(tmp, ec);
    return fmt::format("FFmpeg extraction failed (ch.{}):\n    {}", in.slot_index + 1, tail);
  }
  auto size = fs::file_size(tmp, ec);
  if (ec || size == 0) {
    fs::remove(tmp, ec);
    return fmt::format("FFmpeg produced empty output for ch.{}", in.slot_index + 1);
  }
  // An exit status of 0 does not prove the piece complete (ffmpeg can end that way after
  // a failed write, e.g. a full disk): it must hold as many frames as its take.
  if (in.frames) {
    std::uint64_t got = probe_wav_frames(tmp).value_or(0);
    if (got < *in.frames) {
      fs::remove(tmp, ec);
      return fmt::format("FFmpeg output for ch.{} is incomplete: {} of {} frame(s) written", in.slot_index + 1, got,
                         *in.frames);
    }
  }
  if (auto moved = move_file(tmp, seg)) {
    drop_failed_move(tmp, seg);
    return *moved;
  }
  return std::nullopt;
}

std::optional<std::string> ForwardJob::extract_channel_segment(const TaskInput& in) {
  if (stop_requested()) return std::string(kCancelled);
  fs::path seg = segment_path(in.stem, in.slot_index + 1);
  fs::path tmp = seg;
  tmp.replace_extension("tmp");
  std::optional<std::string> err = run_extraction(in, seg, tmp);
  std::size_t done = ++done_;
  float percent = 2.0f + 53.0f * static_cast<float>(done) / static_cast<float>(total_segments_);
  std::string card_name = file_name_text(in.card_file);
  if (!err) {
    {
      std::lock_guard lock(segments_mutex_);
      segments_ok_.insert(seg.native());
    }
    line(fmt::format("  {} ch.{:02} ({})  → {}", card_name, in.slot_index + 1, format_size(file_size_or_zero(seg)),
                     file_name_text(seg)));
    progress(percent, fmt::format("Extracting segments… ({}/{})", done, total_segments_), true, "extract");
  } else {
    line(fmt::format("  ERROR extracting {} ch.{:02}: {}", card_name, in.slot_index + 1, *err));
  }
  return err;
}

bool ForwardJob::extract() {
  const std::size_t n = tracks_.size();
  total_segments_ = n * work_list_.size();
  std::size_t workers = env_.worker_count ? env_.worker_count : extraction_worker_count();
  if (inputs_.stage_in && !dirs_.stage_in) workers = std::min<std::size_t>(workers, 2);
  status(fmt::format("phase=extraction segments={} tracks={} workers={}", total_segments_, n, workers));
  line(fmt::format("─── Extraction ({} segments across {} tracks, {} workers) ───", total_segments_, n, workers));
  progress(2.0f, fmt::format("Extracting {} segment(s) across {} track(s)…", total_segments_, n));
  auto t0 = Clock::now();

  WorkerPool pool(workers);
  done_ = 0;
  struct Task {
    std::optional<std::string> result;
    std::optional<std::string> panic;
  };
  std::vector<std::unique_ptr<Task>> tasks;
  for (const auto& file : work_list_) {
    if (stop_requested()) break;
    TaskInput base{file, card_stem(file), 0, std::nullopt, std::nullopt};
    if (auto f = probe_wav_format(file); f && f->channels > 0) {
      base.channels = f->channels;
      take_channels_[file.native()] = f->channels;
      std::error_code ec;
      if (auto size = fs::file_size(file, ec); !ec) base.frames = wav_frames(*f, size);
    }
    for (const auto& t : tracks_) {
      if (stop_requested()) break;
      auto task = std::make_unique<Task>();
      Task* raw = task.get();
      TaskInput in = base;
      in.slot_index = t.slot_index;
      try {
        pool.submit([this, raw, in] {
          try {
            raw->result = extract_channel_segment(in);
          } catch (const std::exception& e) {
            raw->panic = e.what();
          } catch (...) {
            raw->panic = "unknown exception";
          }
        });
      } catch (const std::system_error& e) {
        // No thread for this piece: it counts as a task that ended without a result.
        raw->panic = e.what();
      }
      tasks.push_back(std::move(task));
    }
    if (stop_requested()) break;
  }
  // Every task is waited for, also after a stop: the watchdog kills a running child within
  // one poll, and nothing is cleaned up while a child may still write.
  pool.wait();
  for (auto& t : tasks) {
    if (stop_requested()) continue;
    if (t->panic) {
      line(fmt::format("  Task panicked: {}", *t->panic));
      ++extraction_failures_;
    } else if (t->result && *t->result != kCancelled) {
      ++extraction_failures_;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  line(fmt::format("  {} of {} segment(s) extracted successfully  ({})", total_segments_ - extraction_failures_,
                   total_segments_, format_duration(secs)));
  if (dirs_.stage_in) files::remove_tree(dirs_.read_dir);
  if (stop_requested()) return stop_and_clean();
  if (extraction_failures_ == total_segments_)
    fail_line(
        "All extractions failed. Check that the input files are valid WAV recordings and that FFmpeg can write to the "
        "output folder.");
  return true;
}

std::optional<std::string> ForwardJob::join_track(const NamedTrack& t, const std::vector<fs::path>& pieces) {
  fs::path list_file = build_dir_ / fmt::format("filelist_{:02}.txt", t.slot_index);
  std::string list;
  std::uint64_t piece_bytes = 0;
  // The joined track must hold every frame of its pieces (unchecked when a piece's header does not tell).
  std::uint64_t expected_frames = 0;
  bool frames_known = true;
  for (const auto& piece : pieces) {
    auto l = concat_list_line(piece);
    if (!l) return fmt::format("the path of a piece holds a line break, which the join list cannot carry: {}",
                               lossy_utf8(piece.native()));
    list += *l;
    piece_bytes += file_size_or_zero(piece);
    auto frames = probe_wav_frames(piece);
    frames_known = frames_known && frames;
    expected_frames += frames.value_or(0);
  }
  note_written(list_file);
  {
    std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
    if (out) out.write(list.data(), static_cast<std::streamsize>(list.size()));
    if (!out) fail(os_error_text(errno ? errno : EIO));
  }
  fs::path joined = track_path(t);
  fs::path tmp = joined;
  tmp.replace_extension("tmp");
  note_written(tmp);
  note_written(joined);
  std::optional<std::string> result;
  std::error_code ec;
  try {
    auto child = FfmpegChild::spawn(p_.ffmpeg_path, join_args(list_file, tmp, piece_bytes > kRf64Threshold));
    WaitOutcome w = wait_with_watchdog(*child, tmp, *stop_);
    if (!w.ok()) {
      fs::remove(tmp, ec);
      result = w.error;
    } else if (!w.status->success()) {
      std::string tail = ffmpeg_stderr_tail(child->stderr_text());
      fs::remove(tmp, ec);
      result = fmt::format("FFmpeg concat failed:\n    {}", tail);
    } else if (std::uint64_t got = probe_wav_frames(tmp).value_or(0); frames_known && got != expected_frames) {
      // As for the pieces, status 0 does not prove the file complete (a full disk ends a join that way).
      fs::remove(tmp, ec);
      result = fmt::format("FFmpeg output for {} is incomplete: {} of {} frame(s) written", file_name_text(joined),
                           got, expected_frames);
    } else if (auto moved = move_file(tmp, joined)) {
      drop_failed_move(tmp, joined);
      result = *moved;
    }
  } catch (const std::system_error& e) {
    result = os_error_text(e.code());
  }
  fs::remove(list_file, ec);
  return result;
}

bool ForwardJob::concatenate() {
  const std::size_t n = tracks_.size();
  status(fmt::format("phase=concatenation tracks={} extraction_errors={}", n, extraction_failures_));
  line(fmt::format("─── Concatenation ({} tracks, sequential) ────────", n));
  auto t0 = Clock::now();
  std::size_t i = 0;
  std::size_t skipped = 0;  // tracks left without a piece: not joined
  auto track_progress = [&](const NamedTrack& t) {
    float percent = 55.0f + 37.0f * static_cast<float>(i) / static_cast<float>(n);
    progress(percent, fmt::format("Building track {}/{}: {}", i, n, t.name), true, "concat");
  };
  for (const auto& t : tracks_) {
    if (stop_requested()) return stop_and_clean();
    std::vector<fs::path> pieces;
    // Missing pieces by cause: failed extractions, and takes with fewer channels than the slot (by their count).
    std::vector<std::string> failed;
    std::map<std::uint16_t, std::vector<std::string>> past_channels;
    Incomplete gap{t.name, {}, false};
    for (const auto& file : work_list_) {
      fs::path seg = segment_path(card_stem(file), t.slot());
      if (segments_ok_.count(seg.native()) && path_exists_nofollow(seg)) {
        pieces.push_back(seg);
      } else {
        auto ch = take_channels_.find(file.native());
        if (ch != take_channels_.end() && t.slot_index >= ch->second)
          past_channels[ch->second].push_back(file_name_text(seg));
        else
          failed.push_back(file_name_text(seg));
        gap.missing_takes.push_back(file_name_text(file));
      }
    }
    const bool missing = !gap.missing_takes.empty();
    if (missing) incomplete_.push_back(std::move(gap));
    auto note = [&](const std::vector<std::string>& names, const std::string& cause) {
      std::string list;
      for (std::size_t k = 0; k < names.size(); ++k) list += (k ? ", " : "") + names[k];
      line(fmt::format("  NOTE: {} segment(s) missing for '{}' ({}): {}", names.size(), t.name, cause, list));
    };
    if (!failed.empty()) note(failed, "extraction failed");
    for (const auto& [channels, names] : past_channels)
      note(names, fmt::format("{} only {} channel{}", names.size() == 1 ? "the take has" : "the takes have", channels,
                              channels == 1 ? "" : "s"));
    if (pieces.empty()) {
      line(fmt::format("  SKIP '{}' — no segments available", t.name));
      ++skipped;
      ++i;
      track_progress(t);
      continue;
    }
    line(fmt::format("  '{}': concatenating {} segment(s)…", t.name, pieces.size()));
    auto t1 = Clock::now();
    std::optional<std::string> err = join_track(t, pieces);
    ++i;
    if (err && *err == kCancelled) return stop_and_clean();
    if (err) {
      line(fmt::format("  ERROR concatenating '{}': {}", t.name, *err));
      ++concat_errors_;
      if (!missing)
        incomplete_.push_back({t.name, {}, true});
      else
        incomplete_.back().join_failed = true;
      continue;
    }
    joined_.insert(t.slot_index);
    fs::path joined = track_path(t);
    double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    line(fmt::format("  '{}' → {} ({})  ({})", t.name, file_name_text(joined), format_size(file_size_or_zero(joined)),
                     format_duration(secs)));
    track_progress(t);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  line(fmt::format("  {} of {} track(s) concatenated successfully  ({})", n - concat_errors_ - skipped, n,
                   format_duration(secs)));
  if (stop_requested()) return stop_and_clean();
  if (concat_errors_ == n) fail_line("Concatenation failed for all tracks.");
  return true;
}

// The first of "{base}.wav", "{base}-02.wav", "{base}-03.wav", … (counting on from the
// base's uses so far) that no earlier track took and that names nothing in the build
// folder (another track's joined file or piece, or a file that was there before; the
// joined files in `moved_away` will have left by the time this name is used).
std::string ForwardJob::free_output_name(const std::string& base, const std::set<std::string>& moved_away) {
  std::size_t& count = use_count_[base];
  for (;;) {
    ++count;
    std::string name = files::numbered_wav_name(base, count);
    if (output_names_.count(name)) continue;
    const fs::path built = build_dir_ / name;
    if ((!moved_away.count(built.native()) && path_exists_nofollow(built)) || path_exists_nofollow(output_dir_ / name))
      continue;
    return name;
  }
}

bool ForwardJob::rename_tracks() {
  const std::size_t n = tracks_.size();
  status(fmt::format("phase=rename concat_errors={}", concat_errors_));
  line("─── Rename ──────────────────────────────────────");
  // Every name is decided before the first move, so that a run killed part-way through
  // leaves a record from which the next sweep finishes the moves.
  std::vector<std::optional<std::string>> names;
  std::vector<std::string> bases;
  std::set<std::string> moved_away;
  std::size_t position = 0;
  for (const auto& t : tracks_) {
    ++position;
    if (!joined_.count(t.slot_index)) {
      names.emplace_back();
      bases.emplace_back();
      continue;
    }
    std::string safe = safe_track_file_name(t.name);
    std::string base = p_.channel_prefix ? output_number_prefix(position) + safe : safe;
    std::string name = free_output_name(base, moved_away);
    output_names_.insert(name);
    moved_away.insert(track_path(t).native());
    names.push_back(std::move(name));
    bases.push_back(std::move(base));
  }
  // Moved straight from the marked folder into the output folder: recorded first. Tracks
  // built on this computer are copied over later and need no record.
  if (!dirs_.stage_out && build_dir_ == landing_dir_) {
    std::vector<PlannedRename> plan;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      if (!names[i]) continue;
      fs::path joined = track_path(tracks_[i]);
      plan.push_back({joined.filename().native(), *names[i], file_size_or_zero(joined)});
    }
    if (auto err = write_rename_plan(landing_dir_, plan))
      LOG_WARN("conversion", fmt::format("rename record not written in {} (non-fatal): {}",
                                         lossy_utf8(landing_dir_.string()), *err));
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const NamedTrack& t = tracks_[i];
    if (stop_requested()) return stop_and_clean();
    if (!names[i]) {
      ++k;
      continue;
    }
    fs::path joined = track_path(t);
    // Built on this computer, the track is copied over later; else it goes into place now.
    const fs::path dir = dirs_.stage_out ? build_dir_ : output_dir_;
    // A file that took the name since it was chosen (another program, a second run) stays:
    // the track counts on from its base to the next free name instead.
    files::NoReplaceMove moved = files::move_to_free_wav_name(joined, dir, *names[i], output_names_, bases[i]);
    if (moved.error)
      fail(fmt::format("Failed to move {} to {}: {}", file_name_text(joined), lossy_utf8((dir / *names[i]).string()),
                       os_error_text(moved.error)));
    const std::string& name = moved.name;
    fs::path out = dir / name;
    note_written(out);
    outputs_.push_back({out, file_name_text(joined), bases[i]});
    std::uint64_t size = file_size_or_zero(out);
    output_bytes_ += size;
    if (!audio_length_) audio_length_ = probe_wav_duration(out);
    ++k;
    // A copy may yet land under another name: stage_out tells where each track was saved.
    if (dirs_.stage_out) continue;
    line(fmt::format("  {} → {}  ({})", file_name_text(joined), lossy_utf8(name), format_size(size)));
    float percent = 92.0f + 7.0f * static_cast<float>(k) / static_cast<float>(n);
    progress(percent, fmt::format("Saved: {}", lossy_utf8(name)), true, "rename");
  }
  if (outputs_.empty()) fail_line("Conversion failed: no output files were created. Check the log for FFmpeg errors.");
  std::set<std::string> kept;
  for (const auto& o : outputs_) kept.insert(o.path.native());
  for (const auto& file : work_list_)
    for (const auto& t : tracks_) {
      fs::path seg = segment_path(card_stem(file), t.slot());
      if (kept.count(seg.native())) continue;
      ::unlink(seg.c_str());
    }
  return true;
}

bool ForwardJob::stage_out() {
  if (!dirs_.stage_out) return true;
  line(fmt::format("─── Copying {} track(s) to destination ───", outputs_.size()));
  std::uint64_t total = 0;
  for (const auto& o : outputs_) total += file_size_or_zero(o.path);
  std::uint64_t before = 0;
  std::set<std::string> reserved;
  for (const auto& o : outputs_) reserved.insert(o.path.filename().native());
  auto percent_at = [&](std::uint64_t done) {
    return total == 0 ? 99.0f : 90.0f + 10.0f * static_cast<float>(done) / static_cast<float>(total);
  };
  for (const auto& output : outputs_) {
    if (stop_requested()) return stop_and_clean();
    const fs::path& src = output.path;
    std::string name = file_name_text(src);
    const fs::path partial = landing_dir_ / src.filename();
    note_written(partial);
    auto on_progress = [&](std::uint64_t copied) {
      std::uint64_t done = before + copied;
      progress(percent_at(done), fmt::format("Copying {} to destination…", name), true, "stage_out", done, total);
    };
    auto err = copy_file_verified(src, partial, on_progress, *stop_);
    // Never over a file that stands at the name (another program's, or one track's on a
    // destination that folds case, where "Kick.wav" and "kick.wav" are one file): such a
    // track counts on to the next free name.
    fs::path dest;
    if (!err) {
      files::NoReplaceMove moved =
          files::move_to_free_wav_name(partial, output_dir_, src.filename().native(), reserved, output.base);
      if (moved.error)
        err = classify_copy_error(moved.error);
      else
        note_written(dest = output_dir_ / moved.name);
    }
    if (err) {
      if (err->kind == CopyError::Kind::Cancelled) return stop_and_clean();
      std::string msg = fmt::format("Failed copying '{}' to destination: {}", name, err->text());
      LOG_ERROR("conversion::log", msg);
      cleanup_partial_output({output_dir_});
      fail(msg);
    }
    const std::uint64_t size = file_size_or_zero(dest);
    before += size;
    const std::string saved = file_name_text(dest);
    line(fmt::format("  {} → {}  ({})", output.joined, saved, format_size(size)));
    progress(percent_at(before), fmt::format("Saved: {}", saved), false, "stage_out", before, total);
  }
  return true;
}

// Joining a track from the pieces it has keeps what could be saved, but a run in which a
// named track lacks audio is not a complete run: it ends with a failure naming what is missing.
void ForwardJob::check_complete() {
  if (incomplete_.empty()) return;
  std::string what;
  for (const auto& gap : incomplete_) {
    std::string part;
    if (!gap.missing_takes.empty()) {
      if (gap.missing_takes.size() == work_list_.size() && work_list_.size() > 1) {
        part = fmt::format("lacks all {} takes", work_list_.size());
      } else {
        std::string names;
        for (const auto& n : gap.missing_takes) names += (names.empty() ? "" : ", ") + n;
        part = "lacks " + names;
      }
    }
    if (gap.join_failed) part += std::string(part.empty() ? "" : " and ") + "could not be joined";
    what += fmt::format("{}'{}' {}", what.empty() ? "" : "; ", gap.name, part);
  }
  fail_line(fmt::format(
      "Conversion incomplete: {} of {} track(s) are missing audio: {}. The log names the cause of each failure; "
      "the tracks that were built are in the output folder.",
      incomplete_.size(), tracks_.size(), what));
}

void ForwardJob::complete() {
  double secs = elapsed();
  ConversionStats stats;
  stats.files_processed = scan_.valid.size();
  stats.zero_byte_skipped = scan_.zero_byte.size();
  stats.tracks_created = outputs_.size();
  stats.elapsed_seconds = secs;
  stats.converted_size_bytes = output_bytes_;
  stats.audio_length_seconds = audio_length_;
  progress(100.0f, "Complete!");
  line("─── Done ────────────────────────────────────────");
  line(fmt::format("  Created {} track file(s) from {} WAV file(s) in {}.", outputs_.size(), scan_.valid.size(),
                   format_duration(secs)));
  if (!scan_.zero_byte.empty()) line(fmt::format("  ({} zero-byte file(s) skipped.)", scan_.zero_byte.size()));
  status(fmt::format("conversion_complete tracks_created={} files_processed={} zero_byte_skipped={} elapsed_secs={:.1f}",
                     outputs_.size(), scan_.valid.size(), scan_.zero_byte.size(), secs));
  release_scratch();
  emit_conversion_event(sink_, conversion_event::complete(stats));
}

}  // namespace

ConversionEnv conversion_env() {
  std::lock_guard lock(g_env_mutex);
  return g_env;
}

void set_conversion_env(ConversionEnv env) {
  std::lock_guard lock(g_env_mutex);
  g_env = std::move(env);
}

std::size_t extraction_worker_count_for(unsigned processors) {
  if (processors <= 1) return 1;
  return std::min<std::size_t>(processors - 1, 8);
}

std::size_t extraction_worker_count() { return extraction_worker_count_for(std::max(available_processors(), 1u)); }

std::vector<std::string> extraction_args(const fs::path& card_file, std::size_t slot_index,
                                         const fs::path& temp_output) {
  return {"-hide_banner", "-y",        "-i", path_arg(card_file), "-filter_complex",
          fmt::format("pan=1c|c0=c{}", slot_index), "-acodec", "pcm_f32le", "-ac", "1",
          "-f",           "wav",       path_arg(temp_output)};
}

std::vector<std::string> join_args(const fs::path& list_file, const fs::path& temp_output, bool rf64) {
  std::vector<std::string> a{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", path_arg(list_file),
                             "-c",           "copy", "-f", "wav"};
  if (rf64) {
    a.push_back("-rf64");
    a.push_back("auto");
  }
  a.push_back(path_arg(temp_output));
  return a;
}

std::string safe_track_file_name(const std::string& name) {
  if (name == "." || name == "..") return std::string(name.size(), '_');
  std::string out = name;
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

std::optional<std::string> run_conversion(const ConversionParams& params, std::shared_ptr<std::atomic<bool>> stop,
                                          ShellApi& sink, const ConversionEnv& env) {
  ForwardJob job(params, std::move(stop), sink, env);
  try {
    job.run();
  } catch (const JobFailure& f) {
    return f.message;
  }
  return std::nullopt;
}

void run_conversion_job(const ConversionParams& params, std::shared_ptr<std::atomic<bool>> stop, ShellApi& sink,
                        const ConversionEnv& env) {
  if (auto failure = run_conversion(params, std::move(stop), sink, env))
    emit_conversion_event(sink, conversion_event::error(*failure));
}

}  // namespace stemcard
