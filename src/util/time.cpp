/*
 * Splits the instant's seconds into a calendar day and the time since midnight, prints them
 * zero-padded, then appends the fraction and offset that the chosen form calls for.
 */
#include "util/time.h"

#include <cstdint>

#include <fmt/format.h>

namespace stemcard {
namespace chr = std::chrono;

UtcTime utc_now() { return UtcTime(chr::system_clock::now()); }

std::string format_rfc3339(UtcTime t, Rfc3339Form form) {
  auto day = chr::floor<chr::days>(t.seconds);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{t.seconds - day};
  std::int64_t nanos = t.nanos;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Micros drops the last three digits of the nanoseconds, so 123,456,789 ns prints .123456.
  if (form == Rfc3339Form::Micros) return out + fmt::format(".{:06}+00:00", nanos / 1'000);
  if (nanos != 0) {
    // For example, 500,000,000 ns prints .500, 1,500,000 ns prints .001500 and 7 ns prints
    // .000000007.
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

}  // namespace stemcard
