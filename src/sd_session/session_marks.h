#pragma once
// While a run writes its session folder, the folder carries the owner's ".lock" and a
// pointer file in the temporary folder names it; the lock is the last thing removed before
// the run reports completion. A start after a hard kill or a power cut removes the marked
// folders whose owner is gone: never a finished session, never anything the program did not make.
#include <filesystem>
#include <optional>
#include <string_view>

namespace stemcard::sd_session {

// Whether `name` is a session folder's name: eight upper-case hexadecimal digits.
bool is_session_folder_name(std::string_view name);

// Marks `session_dir` as this process's unfinished work. 0 or the errno.
int mark_session_unfinished(const std::filesystem::path& session_dir);

// Writes the pointer "stemcrd-session-<uuid>" in `temp_dir` naming `session_dir`. None when it
// cannot be written (logged at WARN; the lock still marks the folder for the output-folder sweep).
std::optional<std::filesystem::path> write_session_pointer(const std::filesystem::path& temp_dir,
                                                           const std::filesystem::path& session_dir);

// Removes the lock and makes its removal durable. 0 (also when the lock is already gone) or the errno.
int mark_session_finished(const std::filesystem::path& session_dir);

// The start-up sweep: the session pointers in `temp_dir`, then the dead marked session
// folders directly inside `output_dir` (the output folder chosen last), when there is one.
// Never fails.
void sweep_unfinished_sessions(const std::filesystem::path& temp_dir,
                               const std::optional<std::filesystem::path>& output_dir);

}  // namespace stemcard::sd_session
