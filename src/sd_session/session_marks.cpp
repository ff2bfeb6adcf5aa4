#include "sd_session/session_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/uuid.h"
#include "util/work_marks.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerPrefix = "stemcrd-session-";

bool remove_unfinished_session(const fs::path& dir) {
  if (int e = files::remove_tree(dir)) {
    LOG_WARN("sd_session", fmt::format("unfinished session sweep failed for {} (non-fatal): {}",
                                       lossy_utf8(dir.string()), os_error_text(e)));
  }
  return true;
}

// A session folder without its lock is finished (or not ours) and always stays.
const work_marks::Kind kUnfinishedSession{is_session_folder_name, true, remove_unfinished_session};

}  // namespace

bool is_session_folder_name(std::string_view name) {
  if (name.size() != 8) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

int mark_session_unfinished(const fs::path& session_dir) { return work_marks::write_lock(session_dir); }

std::optional<fs::path> write_session_pointer(const fs::path& temp_dir, const fs::path& session_dir) {
  fs::path pointer = temp_dir / (std::string(kPointerPrefix) + random_uuid());
  if (int e = work_marks::write_new_file(pointer, lossy_utf8(session_dir.string()))) {
    if (e != EEXIST) ::unlink(pointer.c_str());  // a partly written pointer of ours
    LOG_WARN("sd_session", fmt::format("session pointer not written in {} (non-fatal): {}",
                                       lossy_utf8(temp_dir.string()), os_error_text(e)));
    return std::nullopt;
  }
  return pointer;
}

int mark_session_finished(const fs::path& session_dir) {
  if (::unlink((session_dir / ".lock").c_str()) != 0 && errno != ENOENT) return errno;
  // A lock that came back after a power cut would make the next start remove a finished session.
  files::UniqueFd dir = files::open_fd(session_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return errno;
  while (::fsync(dir.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder; the removal itself stands.
    if (errno == EINVAL || errno == EROFS) break;
    return errno;
  }
  return 0;
}

void sweep_unfinished_sessions(const fs::path& temp_dir, const std::optional<fs::path>& output_dir) {
  for (const auto& name : work_marks::list_names(temp_dir, kPointerPrefix)) {
    fs::path p = temp_dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !work_marks::owned_by_me(st)) continue;
    work_marks::sweep_pointer(p, kUnfinishedSession);
  }
  if (output_dir && !output_dir->empty()) work_marks::sweep_folder(*output_dir, kUnfinishedSession);
}

}  // namespace stemcard::sd_session
