#pragma once
// Process-wide signal set-up shared by the program and the headless runner.
#include <functional>

namespace stemcard {

// A write past the file-size limit then fails with EFBIG, which the job reports, instead
// of the signal ending the process mid-job. Children get the default action back.
void ignore_file_size_signal();

// Calls `on_quit` once, on a thread of its own, for the first SIGTERM, SIGINT or SIGHUP
// (the handler only writes to a pipe). Later ones are ignored while the program ends.
void watch_quit_signals(std::function<void(int)> on_quit);

}  // namespace stemcard
