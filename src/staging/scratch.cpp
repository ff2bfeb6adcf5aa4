#include "staging/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/safe_file.h"
#include "staging/copy.h"
#include "track_mappings/mapping.h"
#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/uuid.h"
#include "util/work_marks.h"

namespace stemcard {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return lossy_utf8(p.string()); }

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

void make_scratch(const fs::path& dir) {
  if (int e = files::make_dirs(dir.parent_path())) throw_errno(e);
  // Exclusive and private: a folder someone else prepared under our name is never used.
  if (::mkdir(dir.c_str(), 0700) != 0) throw_errno(errno);
  // Without its lock the folder reads as orphaned and the next sweep removes it.
  if (int e = work_marks::write_lock(dir)) throw_errno(e);
}

// What the sweep of one dead marked folder did: the WARN's text when it finished a killed
// run's renames, and whether the folder stays for a later sweep.
struct MarkedSweep {
  std::optional<std::string> warning;
  bool kept = false;
};
MarkedSweep sweep_marked_folder(const fs::path& marked_dir);

// Scratch folders on a destination drive; a folder without its lock was never finished
// being made and goes too.
const work_marks::Kind kDestinationScratch{[](std::string_view name) { return name.starts_with(".stemcrd-"); },
                                           false,
                                           [](const fs::path& dir) { return !sweep_marked_folder(dir).kept; }};

constexpr std::string_view kRenamePlan = ".renames";
// A record of every slot's track fits many times over; anything larger is not ours.
constexpr std::size_t kRenamePlanLimit = 1u << 20;

// A track's file name as a record may give it: one component that stays in its folder.
bool plain_wav_name(const std::string& name) {
  return name.size() > 4 && name.ends_with(".wav") && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The record is outside input by the time a sweep reads it: none unless every entry is sound.
std::optional<std::vector<PlannedRename>> read_rename_plan(const fs::path& marked_dir) {
  auto text = work_marks::read_small_file(marked_dir / kRenamePlan, kRenamePlanLimit);
  if (!text) return std::nullopt;
  try {
    Json record = decode::parse_strict(*text);
    decode::RecordReader fields(record, "RenamePlan", {"renames"});
    const Json& renames = fields.require("renames");
    // A run makes at most one track per slot, each from its own file to its own name.
    if (!renames.is_array() || renames.size() > kTrackSlots) return std::nullopt;
    std::vector<PlannedRename> plan;
    std::set<std::string> froms, tos;
    for (const Json& entry : renames) {
      decode::RecordReader r(entry, "PlannedRename", {"from", "to", "bytes"});
      PlannedRename one{decode::string(r.require("from")), decode::string(r.require("to")),
                        decode::usize(r.require("bytes"))};
      if (!plain_wav_name(one.from) || !plain_wav_name(one.to)) return std::nullopt;
      if (!froms.insert(one.from).second || !tos.insert(one.to).second) return std::nullopt;
      plan.push_back(std::move(one));
    }
    return plan;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Finishes a killed run's renames.
MarkedSweep finish_planned_renames(const fs::path& marked_dir) {
  auto plan = read_rename_plan(marked_dir);
  if (!plan) return {};
  const fs::path output_dir = marked_dir.parent_path();
  std::set<std::string> planned;
  for (const auto& p : *plan) planned.insert(p.to);
  std::size_t moved = 0, unfinished = 0, kept = 0;
  int kept_err = 0;
  for (const auto& p : *plan) {
    const fs::path from = marked_dir / p.from;
    struct stat st {};
    // Gone: the run had moved it already.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Not what the run recorded (a power cut before its data reached the disk).
    if (static_cast<std::uint64_t>(st.st_size) != p.bytes) {
      ++unfinished;
      continue;
    }
    if (int err = files::move_to_free_wav_name(from, output_dir, p.to, planned).error) {
      ++kept;
      if (!kept_err) kept_err = err;
    } else {
      ++moved;
    }
  }
  if (moved + unfinished + kept == 0) return {};
  // The moves reach the disk before the folder's removal can.
  if (moved) fsync_parent_dir(marked_dir);
  std::string msg = fmt::format(
      "A conversion was interrupted while saving its tracks; {} finished track(s) were moved into {}", moved,
      display(output_dir));
  if (unfinished) msg += fmt::format("; {} incomplete track(s) were removed", unfinished);
  if (kept)
    msg += fmt::format("; {} could not be moved and stay in {}: {}", kept, display(marked_dir), os_error_text(kept_err));
  LOG_WARN("staging", msg);
  return {msg, kept > 0};
}

MarkedSweep sweep_marked_folder(const fs::path& marked_dir) {
  MarkedSweep swept = finish_planned_renames(marked_dir);
  if (!swept.kept) sweep_scratch_dir(marked_dir);
  return swept;
}

}  // namespace

// ---- guard ---------------------------------------------------------------------

ScratchGuard::ScratchGuard(fs::path path, std::optional<fs::path> pointer_file)
    : path_(std::move(path)), pointer_file_(std::move(pointer_file)) {}

ScratchGuard::ScratchGuard(ScratchGuard&& o) noexcept
    : path_(std::move(o.path_)), pointer_file_(std::move(o.pointer_file_)), released_(o.released_) {
  o.released_ = true;
}

ScratchGuard& ScratchGuard::operator=(ScratchGuard&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    pointer_file_ = std::move(o.pointer_file_);
    released_ = o.released_;
    o.released_ = true;
  }
  return *this;
}

ScratchGuard::~ScratchGuard() { release(); }

void ScratchGuard::release() {
  if (released_) return;
  released_ = true;
  if (int e = files::remove_tree(path_)) {
    LOG_WARN("staging", fmt::format("scratch cleanup failed for {} (non-fatal): {}", display(path_), os_error_text(e)));
  }
  if (pointer_file_) ::unlink(pointer_file_->c_str());
}

void drop_scratch_guard(ScratchGuard& guard) { guard.release(); }

ScratchGuard create_scratch_dir(const fs::path& base) {
  fs::path dir = base / ("stemcrd-" + random_uuid());
  make_scratch(dir);
  return ScratchGuard(dir, std::nullopt);
}

ScratchGuard create_local_scratch(const fs::path& temp_dir) { return create_scratch_dir(temp_dir); }

ScratchGuard create_destination_scratch(const fs::path& output_dir, const fs::path& temp_dir) {
  std::string uuid = random_uuid();
  fs::path dir = output_dir / (".stemcrd-" + uuid);
  make_scratch(dir);
  fs::path pointer = temp_dir / ("stemcrd-ptr-" + uuid);
  if (int e = work_marks::write_new_file(pointer, lossy_utf8(dir.string()))) {
    if (e != EEXIST) ::unlink(pointer.c_str());  // a partly written pointer of ours
    files::remove_tree(dir);
    throw_errno(e);
  }
  return ScratchGuard(dir, pointer);
}

// ---- liveness and sweeps ----------------------------------------------------------

bool scratch_owner_alive(const fs::path& scratch_dir) { return work_marks::owner_alive(scratch_dir); }

void sweep_scratch_dir(const fs::path& scratch_dir) {
  if (int e = files::remove_tree(scratch_dir)) {
    LOG_WARN("staging",
             fmt::format("orphan scratch sweep failed for {} (non-fatal): {}", display(scratch_dir), os_error_text(e)));
  }
}

void sweep_temp_folder(const fs::path& temp_dir) {
  for (const auto& name : work_marks::list_names(temp_dir, "stemcrd-")) {
    fs::path p = temp_dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !work_marks::owned_by_me(st)) continue;
    if (name.starts_with("stemcrd-ptr-") && S_ISREG(st.st_mode)) {
      work_marks::sweep_pointer(p, kDestinationScratch);
    } else if (S_ISDIR(st.st_mode)) {
      if (!scratch_owner_alive(p)) sweep_scratch_dir(p);
    }
  }
}

std::vector<std::string> sweep_output_folder(const fs::path& output_dir) {
  std::vector<std::string> warnings;
  for (const auto& dir : work_marks::dead_folders(output_dir, kDestinationScratch))
    if (auto warning = sweep_marked_folder(dir).warning) warnings.push_back(std::move(*warning));
  return warnings;
}

std::optional<std::string> write_rename_plan(const fs::path& marked_dir, const std::vector<PlannedRename>& plan) {
  Json renames = Json::array();
  for (const auto& p : plan) renames.push_back(Json{{"from", p.from}, {"to", p.to}, {"bytes", p.bytes}});
  try {
    safe_file::write_file_atomic(marked_dir / kRenamePlan, dump_json(Json{{"renames", std::move(renames)}}));
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

void sweep_destination_scratch(const fs::path& marked_dir) { sweep_marked_folder(marked_dir); }

}  // namespace stemcard
