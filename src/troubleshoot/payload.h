#pragma once
// The send-logs e-mail: a mailto link to the support address carrying the environment and
// as many of the newest buffered lines as fit a link of at most 1800 bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "troubleshoot/snapshot.h"
#include "util/json.h"

namespace stemcard {

inline constexpr std::size_t kMailtoLinkMaxBytes = 1800;
inline constexpr std::string_view kNoLogEntries = "(no log entries included)";

struct SendLogsPayload {
  std::string subject;
  std::string body;
  std::string mailto_uri;
  bool body_truncated = false;
  std::string log_path;
  std::uint64_t line_count_in_body = 0;
  std::uint64_t line_count_in_buffer = 0;
  bool redacted = false;

  bool operator==(const SendLogsPayload&) const = default;
};

// camelCase keys in field order.
Json send_logs_payload_to_json(const SendLogsPayload& p);
// Strict reader of all eight keys (object or array form); throws decode::DecodeError
// naming "struct SendLogsPayload".
SendLogsPayload send_logs_payload_from_json(const Json& v);

// Unreserved ASCII copied, a line feed as %0D%0A, a carriage return dropped, every other
// byte as %XX (upper-case hex).
std::string encode_mailto_component(std::string_view text);
// The length encode_mailto_component would give, without building it.
std::size_t encoded_mailto_length(std::string_view text);

// "mailto:" + support address + "?subject=" + encoded subject + "&body=" + encoded body.
std::string mailto_link(std::string_view subject, std::string_view body);

// `lines` are the buffer's lines oldest first; `log_path` the log file's path as text.
SendLogsPayload build_send_logs_payload(std::vector<std::string> lines, const EnvironmentSnapshot& env,
                                        std::string log_path, bool redact);

}  // namespace stemcard
