#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/time.h"
#include "util/uuid.h"

using namespace stemcard;
using namespace std::chrono;

TEST(Rfc3339, BothForms) {
  const sys_time<nanoseconds> base = sys_days{2024y / May / 1} + hours{10} + minutes{20} + seconds{30};
  struct Case {
    UtcTime t;
    Rfc3339Form form;
    const char* text;
  } cases[] = {
      {base, Rfc3339Form::Shortest, "2024-05-01T10:20:30Z"},
      {base + milliseconds{120}, Rfc3339Form::Shortest, "2024-05-01T10:20:30.120Z"},
      {base + microseconds{1}, Rfc3339Form::Shortest, "2024-05-01T10:20:30.000001Z"},
      {base + nanoseconds{5}, Rfc3339Form::Shortest, "2024-05-01T10:20:30.000000005Z"},
      {base, Rfc3339Form::Micros, "2024-05-01T10:20:30.000000+00:00"},
      {base + milliseconds{120}, Rfc3339Form::Micros, "2024-05-01T10:20:30.120000+00:00"},
      {base + nanoseconds{999'999'999}, Rfc3339Form::Micros, "2024-05-01T10:20:30.999999+00:00"},
      {sys_days{1999y / December / 31} + hours{23} + minutes{59} + seconds{59}, Rfc3339Form::Micros,
       "1999-12-31T23:59:59.000000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.form), c.text);
}

TEST(RandomUuid, VersionFourLowerCaseAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = random_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}
