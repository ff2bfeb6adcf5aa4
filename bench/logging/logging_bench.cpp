// Costs of the log pipeline: an event the filter drops, a WARN line formatted,
// buffered, redacted and written to the log file, and redaction on its own.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/log_pipeline.h"
#include "troubleshoot/format.h"
#include "troubleshoot/log.h"
#include "troubleshoot/payload.h"
#include "troubleshoot/redact.h"

namespace {

using namespace stemcard;

const std::string kMixedLine =
    "[WARN] staging Failed to copy /home/alex/Music/Show 2024/00000001.WAV to /media/alex/SD/.stemcrd-1f0c/in "
    "(non-fatal): No space left on device (os error 28) name=\"Kick In\" mapping_name=\"Club set\" "
    "reported_by=bob.smith@example.com bytes=1073741824";

void BM_DroppedEvent(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    LOG_DEBUG("conversion", std::string("never built"), log::num("i", ++i), log::text("name", std::string("x")));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DroppedEvent);

void BM_WarnLineWritten(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    LOG_WARN("staging", "Failed to remove scratch folder /home/alex/.cache/stemcrd-1f0c/ (non-fatal): busy",
             log::text("name", "Kick In"), log::num("attempt", ++i), log::f64("seconds", 1.25),
             log::boolean("removable", true));
  }
}
BENCHMARK(BM_WarnLineWritten);

void BM_FormatOnly(benchmark::State& state) {
  const log::Field fields[] = {log::text("name", "Kick In"), log::num("attempt", 3), log::f64("seconds", 1.25),
                               log::boolean("removable", true)};
  for (auto _ : state) {
    std::string line = log::format_event_line(
        log::Event{log::Level::Warn, "staging", std::string_view("Failed to remove scratch folder (non-fatal)"), fields});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatOnly);

void BM_RedactMixedLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = redact_line(kMixedLine);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMixedLine.size()));
}
BENCHMARK(BM_RedactMixedLine);

// The send-logs e-mail from a full buffer (500 lines of about 4 KB, each with a home folder,
// an address and a quoted name), redacted: every line is redacted once, then the newest
// lines that fit the link are chosen.
static void BM_BuildSendLogsPayloadFullBufferRedacted(benchmark::State& state) {
  std::string line = "[DEBUG] conversion::log ffmpeg wrote /home/alex/Shows/2026/night/ch07.wav for alex@example.com "
                     "name=\"Kick In\" ";
  while (line.size() < 4000) line += "frame=123456 fps=512 q=-0.0 size=65536kB time=00:12:34.56 bitrate=1536.0kbits/s ";
  line.resize(4000);
  std::vector<std::string> lines(500, line);
  stemcard::EnvironmentSnapshot env;
  env.locale = "en-US";
  env.app_version = "3.1.0";
  env.os_family = "linux";
  env.cpu_arch = "x86_64";
  env.build_mode = "release";
  env.troubleshoot_buffer_len = lines.size();
  for (auto _ : state) {
    auto p = stemcard::build_send_logs_payload(lines, env, "/home/alex/.config/app/troubleshoot.log", true);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildSendLogsPayloadFullBufferRedacted)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The process-wide pipeline in a scratch configuration folder ("warn", as at start).
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/stemcard-log-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir(tmpl);
  install_log_pipeline(dir);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
