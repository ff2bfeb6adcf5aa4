#pragma once
// The update server's reply, read strictly, and the answer built from it.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace stemcard::update {

struct ApiChange {
  std::string type;
  std::string description;
};

struct ApiDownloadUrls {
  std::optional<std::string> windows, mac, linux_url;
};

struct ApiVersion {
  std::string version;
  std::optional<std::string> release_date;
  std::optional<std::vector<ApiChange>> changes;
  std::optional<ApiDownloadUrls> download_urls;
};

struct ApiResponse {
  bool success = false;
  std::vector<ApiVersion> all_versions;
};

// Any failure of the body: not one JSON value, a duplicate listed key, a missing or
// mistyped field.
struct ReplyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ApiResponse read_api_response(std::string_view body);

// The program's answer: versions newer than `current`, newest first, as the page reads it.
Json build_update_info(const ApiResponse& reply, std::string_view current);

// A link the desktop may be asked to open: an absolute https URL, nothing else.
bool is_https_link(std::string_view url);

}  // namespace stemcard::update
