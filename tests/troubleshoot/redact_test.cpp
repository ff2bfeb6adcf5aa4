#include <string>

#include <gtest/gtest.h>

#include "build_config.h"
#include "troubleshoot/redact.h"

namespace stemcard {
namespace {

const std::string kDropped(kLineDroppedText);

TEST(Redact, Table) {
  const std::string t15 = "gAAAAA" + std::string("abcDEF0123_=-xy");  // 15 after the prefix
  const std::string t16 = t15 + "z";
  const std::string support = build::kSupportEmail;
  std::string mixed_case_support = support;
  for (std::size_t i = 0; i < mixed_case_support.size(); i += 2)
    if (mixed_case_support[i] >= 'a' && mixed_case_support[i] <= 'z') mixed_case_support[i] -= 32;

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"[WARN] conversion nothing to hide here", "[WARN] conversion nothing to hide here"},
      // Token rule.
      {"data=" + t15, "data=" + t15},
      {"data=" + t16, "data=<FERNET_TOKEN>"},
      {"data=" + t16 + "QQ!rest", "data=<FERNET_TOKEN>!rest"},
      {"xx" + t16 + " y", "xx<FERNET_TOKEN> y"},
      // PEM rule.
      {"k=-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJB\n-----END RSA PRIVATE KEY----- end", "k=<PRIVATE_KEY_REDACTED> end"},
      {"c=-----BEGIN CERTIFICATE-----MIIC-----END CERTIFICATE-----", "c=<PEM_BLOCK>"},
      {"-----BEGIN CERTIFICATE-----a-----END CERTIFICATE----- mid -----BEGIN PRIVATE KEY-----b-----END PRIVATE KEY-----",
       "<PEM_BLOCK> mid <PRIVATE_KEY_REDACTED>"},
      {"-----BEGIN rsa private key-----x-----END rsa private key-----",
       "-----BEGIN rsa private key-----x-----END rsa private key-----"},
      {"-----BEGIN CERTIFICATE----- and no end", "-----BEGIN CERTIFICATE----- and no end"},
      // Name-attribute rule.
      {R"(row name="Kick In" track_name="Snare" mapping_name="Live")",
       R"(row name=<TRACK_NAME> track_name=<TRACK_NAME> mapping_name="Live")"},
      {R"(name="")", "name=<TRACK_NAME>"},
      {"name=Kick", "name=Kick"},
      {"\u00e9name=\"x\"", "\u00e9name=\"x\""},    // a letter before: no word boundary
      {"e\u0301name=\"x\"", "e\u0301name=\"x\""},  // a combining mark is a word character
      {"\u00b2name=\"x\"", "\u00b2name=<TRACK_NAME>"},  // superscript two is not
      {"\u2014name=\"x\"", "\u2014name=<TRACK_NAME>"},
      {"_name=\"x\"", "_name=\"x\""},
      // Home-folder rule.
      {"open /home/alex/Music/set.wav", "open ~/Music/set.wav"},
      {"a /home/alex/ b /home/sam/x/", "a ~/ b ~/x/"},
      {"/home//x", "/home//x"},
      {"ends in /home/alex", "ends in /home/alex"},
      {"/home/al ex/", "/home/al ex/"},
      {"/home/al\u3000ex/", "/home/al\u3000ex/"},   // ideographic space is White_Space
      {"/home/al\u180eex/", "~/"},                    // U+180E is not (any more)
      // E-mail rule.
      {"from bob.smith+x@mail.example.com now", "from <EMAIL> now"},
      {"to " + support, "to " + support},
      {"to " + mixed_case_support + ".", "to " + mixed_case_support + "."},
      {"to x" + support, "to <EMAIL>"},
      {"a@b.c", "a@b.c"},
      // Order: each rule sees the output of the one before it.
      {"name=\"" + t16 + "\"", "name=<TRACK_NAME>"},
      {R"(name="/home/alex/bob@example.com")", "name=<TRACK_NAME>"},
      {"/home/alex/bob@example.com/", "~/<EMAIL>/"},
      // Lines are redacted whole, newlines included.
      {"panicked at /home/alex/src/a.cpp:1:2:\nboom in /home/alex", "panicked at ~/src/a.cpp:1:2:\nboom in /home/alex"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_line(c.in), c.want) << c.in;
}

TEST(Redact, SizeAndEncodingLimits) {
  EXPECT_EQ(redact_line(std::string(4097, 'a')), kDropped);
  EXPECT_EQ(redact_line(std::string(4096, 'a')), std::string(4096, 'a'));
  // The limit counts bytes: 4095 + a two-byte character is over it.
  EXPECT_EQ(redact_line(std::string(4095, 'a') + "\u00e9"), kDropped);
  std::string big_home = "/home/alex/" + std::string(4085, 'b');
  ASSERT_EQ(big_home.size(), 4096u);
  EXPECT_EQ(redact_line(big_home), "~/" + std::string(4085, 'b'));
  // Invalid UTF-8 never reaches the engine.
  EXPECT_EQ(redact_line("bob@example.com \xff"), kDropped);
  EXPECT_EQ(redact_line("\xed\xa0\x80"), kDropped);  // an encoded surrogate
}

TEST(Redact, WorstCaseBacktrackingStillAnswers) {
  // Many address-like characters before a late "@": slow for a backtracking
  // engine, but the line must come back redacted or dropped, never leaked.
  std::string line(4000, 'a');
  line += "@example.com";
  std::string out = redact_line(line);
  EXPECT_TRUE(out == "<EMAIL>" || out == kDropped) << out.substr(0, 40);
}

}  // namespace
}  // namespace stemcard
