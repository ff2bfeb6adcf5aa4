// The send-logs commands through the dispatcher (the desktop side runs under a private
// session bus in send_logs_desktop_test.py).
#include <fmt/format.h>

#include "troubleshoot/log.h"
#include "troubleshoot/payload.h"
#include "troubleshoot_harness.h"

namespace stemcard {
namespace {

using testing::TroubleshootTest;

// The redact flag changes only the body's text, not how the payload is built. The home-folder path
// in the logged line is shortened to ~ when redacting and kept as written otherwise.
TEST_F(TroubleshootTest, PayloadFromTheBufferWhateverTheMode) {
  LOG_WARN("ui", "saved to /home/alex/show");
  std::vector<std::string> lines = buffer();
  Json red = ok("build_send_logs_payload", {{"locale", "fr-FR"}, {"redact", true}});
  Json raw = ok("build_send_logs_payload", {{"locale", "fr-FR"}, {"redact", false}});
  // The line count is the buffer's size read before the payload was built.
  EXPECT_EQ(red["lineCountInBuffer"], lines.size());
  EXPECT_EQ(red["logPath"], state_->troubleshoot_state.log_path.string());
  EXPECT_TRUE(red["redacted"].get<bool>());
  EXPECT_FALSE(raw["redacted"].get<bool>());
  std::string body = raw["body"];
  // The raw body starts with key=value environment lines, then the buffer length, then a blank
  // line before the log lines, and the warned line is the last one.
  EXPECT_NE(body.find(fmt::format("locale=fr-FR\nrecent_panic_count=0\nrecent_ffmpeg_exit_codes=[]\n"
                                  "troubleshoot_buffer_len={}\n\n",
                                  lines.size())),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("[WARN] ui saved to /home/alex/show"));
  EXPECT_TRUE(red["body"].get<std::string>().ends_with("[WARN] ui saved to ~/show"));
}

// send_logs rejects every mailtoUri except the one it built: another scheme, another address, an
// appended parameter and a truncated link each fail with the same text.
TEST_F(TroubleshootTest, SendLogsRefusesALinkItDidNotPrepare) {
  Json p = ok("build_send_logs_payload", {{"locale", "en-US"}, {"redact", true}});
  std::string good = p["mailtoUri"];
  const std::string links[] = {
      "file:///etc/passwd",
      "mailto:someone@example.com?subject=x&body=y",
      good + "&attach=/etc/passwd",
      good.substr(0, good.size() - 3),
  };
  for (const std::string& link : links) {
    Json bad = p;
    bad["mailtoUri"] = link;
    auto [good_reply, v] = call("send_logs", {{"payload", bad}});
    EXPECT_FALSE(good_reply) << link;
    EXPECT_EQ(v, "The e-mail link does not match its subject and body; nothing was opened.") << link;
  }
  // An edited body no longer matches the link either.
  Json edited = p;
  // Only the body changes here while the link stays as built, and the mismatch is still refused.
  edited["body"] = "something else";
  EXPECT_EQ(call("send_logs", {{"payload", edited}}).second,
            "The e-mail link does not match its subject and body; nothing was opened.");
}

// The payload is decoded as SendLogsPayload, so a missing field or a non-object value fails with a
// reader text naming the payload argument.
TEST_F(TroubleshootTest, SendLogsPayloadReaderTexts) {
  Json p = ok("build_send_logs_payload", {{"locale", "en-US"}, {"redact", true}});
  p.erase("logPath");
  EXPECT_EQ(call("send_logs", {{"payload", p}}).second,
            "invalid args `payload` for command `send_logs`: missing field `logPath`");
  EXPECT_EQ(call("send_logs", {{"payload", "x"}}).second,
            "invalid args `payload` for command `send_logs`: invalid type: string \"x\", expected struct "
            "SendLogsPayload");
}

}  // namespace
}  // namespace stemcard
