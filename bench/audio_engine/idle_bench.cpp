// CPU used by the started audio engine while no mixer plays: ALSA's "default" device (give
// this process a HOME whose .asoundrc routes it to a file over the null device where the
// machine has no sound card), 10 s of idling, CPU time of the whole process from
// getrusage. For comparison the same after the output has been started (playing silence).
// Usage: bench_audio_idle [seconds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio_engine/engine.h"
#include "audio_engine/output.h"

namespace {
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double share_of_core(double seconds) {
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (cpu_seconds() - c0) / wall * 100.0;
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  auto output = stemcard::audio::alsa_output();
  stemcard::EngineStart s = stemcard::start_audio_engine(*output);
  if (!s.engine) {
    std::fprintf(stderr, "no audio output: %s\n", s.error.c_str());
    return 1;
  }
  std::printf("engine started, rate %u Hz\n", s.engine->sample_rate);
  std::printf("idle, no mixer open:     %.3f %% of one core over %.0f s (goal < 1 %%)\n", share_of_core(seconds), seconds);
  stemcard::ensure_output_started(*s.engine);
  std::printf("output started, silence: %.3f %% of one core over %.0f s\n", share_of_core(seconds), seconds);
  std::fflush(stdout);
  std::_Exit(0);
}
