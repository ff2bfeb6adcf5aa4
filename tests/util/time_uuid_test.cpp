/*
 * Tests format_rfc3339 and random_uuid. The Shortest form ends in Z, prints only as many fraction
 * digits as are needed and drops the fraction when it is zero. The Micros form always prints six
 * digits, cut off rather than rounded, and ends in +00:00. The uuid tests check the version-4 text
 * layout and freshness over 100 draws. They also swap OpenSSL's random method for a fixed byte
 * pattern, which shows the id is built from that source.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <regex>
#include <set>

#include "util/time.h"
#include "util/uuid.h"

using namespace stemcard;
using namespace std::chrono;

TEST(Rfc3339, BothForms) {
  // The base time is 2024-05-01 10:20:30 UTC.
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
  // The third group starts with the version digit 4, and the fourth group starts with 8, 9, a or
  // b, the variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = random_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Ids are drawn from OpenSSL's random source: with that source replaced by a fixed byte
// pattern, the id is exactly those bytes with the version and variant bits set.
namespace {
// Fills the buffer with 0xF0, 0xF1, 0xF2 and so on; returning 1 reports success.
int fixed_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(0xF0 + i);
  return 1;
}
int fixed_status() { return 1; }
}  // namespace

TEST(RandomUuid, DrawnFromTheCryptographicSource) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Value-initialising leaves every member not set below as null.
  RAND_METHOD fixed{};
  fixed.bytes = fixed_bytes;
  fixed.status = fixed_status;
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&fixed), 1);
  std::string id = random_uuid();
  // The original method is restored before any assertion can stop the test, so later draws use the
  // real source.
  RAND_set_rand_method(before);
#pragma GCC diagnostic pop
  // Byte 6 (0xF6) becomes 0x46 once its high nibble is set to version 4. Byte 8 (0xF8) becomes
  // (0xF8 & 0x3F) | 0x80 = 0xB8.
  EXPECT_EQ(id, "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}
