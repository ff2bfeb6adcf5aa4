/*
 * Pins the exact text of the size and duration formatters on boundaries, extreme values and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "estimation/display.h"

namespace stemcard {
namespace {

TEST(FormatSize, MegabytesBelowOneGibibyteGigabytesFromIt) {
  // Below 1073741824 bytes the size shows in 1048576-byte MB with one decimal, so one byte under
  // shows as 1024.0 MB. From that value on it shows in GB with two decimals.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120ULL, "5.00 GB"},
      {1610612736ULL, "1.50 GB"},
      {18446744073709551615ULL, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatDuration, SecondsMinutesHoursCutNotRounded) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0.04, "0.0s"},     {12.34, "12.3s"},       {59.96, "60.0s"},        {60, "1m 00s"},
      {75.9, "1m 15s"},   {3599.99, "59m 59s"},   {3600, "1h 00m 00s"},    {3725, "1h 02m 05s"},
      {-1.5, "-1.5s"},    {360000, "100h 00m 00s"}, {1e30, "5124095576030431h 00m 15s"},
      {std::nan(""), "0m 00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace stemcard
