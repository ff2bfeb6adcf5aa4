#include "staging/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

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

// Scratch folders on a destination drive; a folder without its lock was never finished
// being made and goes too.
const work_marks::Kind kDestinationScratch{
    [](std::string_view name) { return name.starts_with(".stemcrd-"); }, false, sweep_scratch_dir};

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

void sweep_output_folder(const fs::path& output_dir) { work_marks::sweep_folder(output_dir, kDestinationScratch); }

}  // namespace stemcard
