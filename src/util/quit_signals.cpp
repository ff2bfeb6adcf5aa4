/*
 * Turns quit signals into one callback on an ordinary thread through a pipe. The handler only
 * writes the signal number as one byte, and a detached thread blocks reading the pipe, then calls
 * on_quit once with that number.
 */
#include "util/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/panic.h"

namespace stemcard {

namespace {
int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  // write may change errno, and the interrupted code could be reading it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

void watch_quit_signals(std::function<void(int)> on_quit) {
  // A second call returns here, so only the first call's callback is ever used.
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) panic("cannot create the signal pipe");
  // The reading end blocks; the handler's end never does.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  std::thread([on_quit = std::move(on_quit)] {
    run_guarded([&] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        // End of file or any other read error ends the thread without calling on_quit.
        return;
      }
      on_quit(b);
    });
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace stemcard
