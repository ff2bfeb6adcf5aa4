/*
 * Runs one update check over HTTPS with libcurl. fetch builds a fresh easy handle limited to https
 * and TLS 1.2 or later, verifies against the client's own PEM roots, and follows redirects itself.
 * Each perform fills a Hop through two callbacks. on_header parses the status line and Location
 * and aborts once a redirect or error head is complete. on_body caps the body size. Each failure
 * becomes a CheckError text. A good body goes through read_api_response and build_update_info.
 * active_update_client returns a test-installed client if one exists, otherwise the product one.
 */
#include "update_checker/client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "build_config.h"
#include "update_checker/reply.h"

namespace stemcard::update {

namespace {

// One deadline covers the whole redirect chain, and each hop gets only the milliseconds that
// remain.
constexpr auto kTotalTimeout = std::chrono::seconds(10);
// Ten redirects are followed; an eleventh redirect response fails the check.
constexpr int kMaxRedirects = 10;

// Consulted only when the server sent no reason phrase. Unknown codes give an empty view, which
// fetch reports as "<unknown status code>".
std::string_view standard_reason(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The server's phrase is outside input: keep it printable ASCII so the text stays plain.
std::string escape_phrase(std::string_view s) {
  // A tab becomes "\t", and other control bytes and every byte from 0x7F up become "\xNN". A UTF-8
  // phrase therefore turns into escaped bytes, with 0xC3 written as "\xc3".
  std::string out;
  for (unsigned char c : s) {
    if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Only the line is lowercased, so name must already be lowercase, as "location:" is.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Strips spaces and tabs at both ends and CR/LF at the end, which removes a header value's line
// ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One request/response of the chain.
struct Hop {
  long status = 0;
  std::string reason;
  std::optional<std::string> location;
  bool head_done = false;
  bool stopped_after_head = false;  // redirect or error status: the body is not wanted
  // Set by on_body when the next chunk would pass kMaxBodyBytes.
  bool over_cap = false;
  std::string body;
};

// libcurl calls this once per header line, including the blank line that ends each head. Returning
// anything other than len aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new response head (after 1xx ones) starts.
    hop = Hop{};
    // The status is read from at most three digits after the first space. "HTTP/1.1 404 Not
    // Found\r\n" gives 404 and "Not Found", while "HTTP/1.1 404\r\n" leaves reason empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      hop.status = code;
      rest.remove_prefix(i);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      hop.reason = std::string(rest);
    }
  } else if (line == "\r\n" || line == "\n") {
    // 1xx heads also end with a blank line but are not final. head_done stays false, and the next
    // status line resets the Hop.
    if (hop.status >= 200) {
      hop.head_done = true;
      // A redirect is cut short only when a Location header was seen.
      if ((is_redirect(hop.status) && hop.location) || (hop.status >= 400 && hop.status <= 599)) {
        hop.stopped_after_head = true;
        return 0;  // ends the transfer; the head is all we need
      }
    }
  } else if (iequals_prefix(line, "location:")) {
    // Skips the nine characters of "location:".
    hop.location = std::string(trim(line.substr(9)));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  std::size_t len = size * n;
  // The check runs before appending, so body never grows past kMaxBodyBytes. Returning 0 makes
  // curl_easy_perform fail, and fetch then sees over_cap.
  if (hop.body.size() + len > kMaxBodyBytes) {
    hop.over_cap = true;
    return 0;
  }
  hop.body.append(data, len);
  return len;
}

// Resolves a Location against the URL that sent it; none unless the result is https.
std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* full = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
      curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  curl_free(scheme);
  curl_free(full);
  return out;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// call_once runs curl_global_init a single time before the first handle, even when several first
// fetches start at once.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each option's result feeds the && chain in fetch, so the first one that fails stops the chain
// and becomes "builder error".
template <class T>
bool set(CURL* c, CURLoption opt, T value) {
  return curl_easy_setopt(c, opt, value) == CURLE_OK;
}

}  // namespace

UpdateClient::UpdateClient()
    : UpdateClient(std::string("https://") + build::kUpdateHost, std::string(embedded_root_certificates())) {}

UpdateClient::UpdateClient(std::string base_url, std::string ca_pem)
    : endpoint_(std::move(base_url) + "/api/versions"), ca_pem_(std::move(ca_pem)) {}

UpdateClient UpdateClient::for_testing(std::string base_url, std::string ca_pem) {
  return UpdateClient(std::move(base_url), std::move(ca_pem));
}

Json UpdateClient::fetch() const {
  ensure_curl_global();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  Hop hop;
  // CURL_BLOB_NOCOPY makes libcurl read ca_pem_'s bytes in place. The handle is local to fetch, so
  // it ends before the client does.
  curl_blob roots{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_NOCOPY};
  std::string agent = fmt::format("Stemcard/{}", build::kVersion);
  CURL* c = easy.get();
  // Roots come only from the blob: the system store's file and folder are switched off.
  bool built = c && set(c, CURLOPT_PROTOCOLS_STR, "https") && set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
               set(c, CURLOPT_FOLLOWLOCATION, 0L) && set(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) &&
               set(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) && set(c, CURLOPT_SSL_VERIFYPEER, 1L) &&
               set(c, CURLOPT_SSL_VERIFYHOST, 2L) && set(c, CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
               set(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) && set(c, CURLOPT_CAINFO_BLOB, &roots) &&
               set(c, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)) &&
               set(c, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)) && set(c, CURLOPT_PROXY_CAINFO_BLOB, &roots) &&
               set(c, CURLOPT_USERAGENT, agent.c_str()) && set(c, CURLOPT_NOSIGNAL, 1L) &&
               set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(c, CURLOPT_HTTPGET, 1L) &&
               set(c, CURLOPT_HEADERFUNCTION, &on_header) && set(c, CURLOPT_HEADERDATA, &hop) &&
               set(c, CURLOPT_WRITEFUNCTION, &on_body) && set(c, CURLOPT_WRITEDATA, &hop);
  if (!built) throw CheckError("builder error");

  const auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  std::string url = endpoint_;
  int redirects = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A chain that has used up the ten seconds fails as a send error naming the current URL.
    if (left.count() <= 0) throw CheckError(fmt::format("error sending request for url ({})", url));
    // Cleared before each perform, so nothing from the previous hop can leak into this one.
    hop = Hop{};
    if (!set(c, CURLOPT_URL, url.c_str()) || !set(c, CURLOPT_TIMEOUT_MS, long(left.count())))
      throw CheckError("builder error");
    // rc is not checked first. A transfer stopped after its head returns a write error, yet the
    // head is the wanted result, so the Hop's state decides.
    CURLcode rc = curl_easy_perform(c);

    // The same easy handle is reused for the next hop with the new URL and a smaller timeout.
    if (hop.head_done && hop.stopped_after_head && is_redirect(hop.status)) {
      if (redirects == kMaxRedirects) throw CheckError(fmt::format("error following redirect for url ({})", url));
      auto next = redirect_target(url, *hop.location);
      if (!next) throw CheckError(fmt::format("error following redirect for url ({})", url));
      url = *next;
      ++redirects;
      continue;
    }
    if (hop.head_done && hop.status >= 400 && hop.status <= 599) {
      std::string_view standard = standard_reason(hop.status);
      // The server's phrase, escaped, comes first, then the standard phrase, then a placeholder.
      // "HTTP/1.1 503\r\n" gives "HTTP status server error (503 Service Unavailable) for url
      // (...)".
      std::string reason = !hop.reason.empty() ? escape_phrase(hop.reason)
                           : !standard.empty() ? std::string(standard)
                                               : std::string("<unknown status code>");
      throw CheckError(fmt::format("HTTP status {} error ({:03} {}) for url ({})",
                                   hop.status < 500 ? "client" : "server", hop.status, reason, url));
    }
    // No final head arrived: connection, TLS or timeout failures land here.
    if (!hop.head_done) throw CheckError(fmt::format("error sending request for url ({})", url));
    // A full head followed by a failed or capped body counts as an unreadable body.
    if (rc != CURLE_OK || hop.over_cap) throw CheckError("error decoding response body");
    break;
  }

  ApiResponse reply;
  try {
    // A ReplyError is reported under the same decode message as a bad transfer.
    reply = read_api_response(hop.body);
  } catch (const ReplyError&) {
    throw CheckError("error decoding response body");
  }
  if (!reply.success) throw CheckError("API returned success=false");
  return build_update_info(reply, build::kVersion);
}

namespace {
// Empty until a test installs a client.
std::optional<UpdateClient>& installed() {
  static std::optional<UpdateClient> client;
  return client;
}
}  // namespace

// The product client is built on the first call, even when a test client is installed.
const UpdateClient& active_update_client() {
  static const UpdateClient product;
  return installed() ? *installed() : product;
}

// Move-assigns into the slot, so later active_update_client calls return this client.
void install_update_client_for_testing(UpdateClient client) { installed() = std::move(client); }

}  // namespace stemcard::update
