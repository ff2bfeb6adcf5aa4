// The check over a loopback HTTPS server with a CA made for the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "update_checker/client.h"

using namespace stemcard;
using namespace stemcard::testing;
using namespace std::chrono_literals;

namespace {

// A function-local static, so the test CA and its certificates are made once, on first use, and
// every test calling pki() trusts the same CA; C++ makes that first initialization thread-safe.
const TestPki& pki() {
  static const TestPki p = make_test_pki();
  return p;
}

// The loopback server must be reached directly whatever the environment says; done once,
// before any test thread reads the environment.
const bool kNoProxies = [] {
  // Lowercase and uppercase forms are cleared for https and all, but only lowercase for http; the
  // proxy test sets https_proxy itself and starts from none.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  return true;
}();

// Builds a whole HTTP/1.1 reply: Content-Length is counted from body, Connection: close ends the
// exchange after one reply, and each extra header must end in CRLF because headers are pasted just
// before the blank line. Example: reply("HTTP/1.1 200 OK", "ab") gives the status line,
// "Content-Length: 2", "Connection: close", an empty line, then "ab".
std::string reply(std::string_view status_line, std::string_view body, std::string_view headers = "") {
  return fmt::format("{}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status_line, body.size(), headers,
                     body);
}

// A minimal valid body with one version newer than the client's 3.1.0, one change of type "new"
// and a linux https link.
const char* kGood = R"({"success":true,"allVersions":[{"version":"3.2.0","releaseDate":"2025-03-01",
  "changes":[{"type":"new","description":"Faster"}],"downloadUrls":{"linux":"https://example.com/3.2.0.deb"}}]})";

struct Outcome {
  bool ok;
  std::string text;  // the answer's JSON, or the failure text
};

// Runs one fetch with a client built for testing that trusts only the given CA PEM, by default the
// shared test CA. Success gives the dumped answer JSON; a CheckError gives its text; any other
// exception escapes and fails the test.
Outcome check(const LoopbackHttpsServer& server, std::string ca = pki().ca_pem) {
  try {
    return {true, update::UpdateClient::for_testing(server.base_url(), std::move(ca)).fetch().dump()};
  } catch (const update::CheckError& e) {
    return {false, e.what()};
  }
}

// Answers every request with the same raw bytes.
LoopbackHttpsServer::Handler always(std::string raw) {
  // raw is captured by value, so the handler keeps its own copy after always returns.
  return [raw](const HttpRequest&, TlsConnection& c) { c.send(raw); };
}

}  // namespace

TEST(UpdateClient, SendsOneGetWithTheProgramsHeaders) {
  LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 200 OK", kGood)));
  Outcome o = check(server);
  ASSERT_TRUE(o.ok) << o.text;
  // The answer reports 3.1.0, the same version sent in User-Agent, as current; puts the one "new"
  // change in new_changes; and uses the linux link both at the top and in the entry.
  EXPECT_EQ(o.text, R"({"current_version":"3.1.0","update_available":true,"latest_version":"3.2.0",)"
                    R"("download_url":"https://example.com/3.2.0.deb","new_versions":[{"version":"3.2.0",)"
                    R"("release_date":"2025-03-01","new_changes":["Faster"],"fix_changes":[],"other_changes":[],)"
                    R"("download_url":"https://example.com/3.2.0.deb"}]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/versions");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_EQ(reqs[0].headers["user-agent"], "Stemcard/3.1.0");
  EXPECT_EQ(reqs[0].headers["accept"], "*/*");
  // No Accept-Encoding and no Content-Length: a bodyless GET that does not ask for compressed
  // replies.
  EXPECT_EQ(reqs[0].headers.count("accept-encoding"), 0u);
  EXPECT_EQ(reqs[0].headers.count("content-length"), 0u);
}

// The status phrase on the wire is kept when present, the standard phrase is filled in when
// absent, and "<unknown status code>" is used for an unregistered code such as 499; a control byte
// is shown escaped. Statuses from 200 to 299, and 300 without a Location, are read as bodies, so
// 204 and empty 200 fail only as JSON. A connection that ends before a full head is a send error,
// one that ends inside the body a decode error.
TEST(UpdateClient, FailureTextsOfScriptedReplies) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // "{url}" stands for the endpoint
    // Only cases expecting a valid answer set this, and for them want is not compared.
    bool ok = false;
  } cases[] = {
      {"404 with phrase", reply("HTTP/1.1 404 Not Found", "gone"), "HTTP status client error (404 Not Found) for url ({url})"},
      {"404 without phrase", reply("HTTP/1.1 404", ""), "HTTP status client error (404 Not Found) for url ({url})"},
      {"404 own phrase", reply("HTTP/1.1 404 Nothing Here", ""),
       "HTTP status client error (404 Nothing Here) for url ({url})"},
      {"400", reply("HTTP/1.1 400 Bad Request", ""), "HTTP status client error (400 Bad Request) for url ({url})"},
      {"499 unknown", reply("HTTP/1.1 499", ""), "HTTP status client error (499 <unknown status code>) for url ({url})"},
      {"500", reply("HTTP/1.1 500 Internal Server Error", kGood),
       "HTTP status server error (500 Internal Server Error) for url ({url})"},
      {"503 without phrase", reply("HTTP/1.1 503", ""),
       "HTTP status server error (503 Service Unavailable) for url ({url})"},
      {"599 own phrase", reply("HTTP/1.1 599 Odd", ""), "HTTP status server error (599 Odd) for url ({url})"},
      {"phrase with control byte", reply("HTTP/1.1 418 Tea\x01pot", ""),
       "HTTP status client error (418 Tea\\x01pot) for url ({url})"},
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "error decoding response body"},
      {"200 empty", reply("HTTP/1.1 200 OK", ""), "error decoding response body"},
      {"299 valid", reply("HTTP/1.1 299 Fine", kGood), "", true},
      {"300 without location, valid", reply("HTTP/1.1 300 Multiple Choices", kGood), "", true},
      {"trailing text", reply("HTTP/1.1 200 OK", std::string(kGood) + " x"), "error decoding response body"},
      {"trailing whitespace", reply("HTTP/1.1 200 OK", std::string(kGood) + "\r\n \t"), "", true},
      {"duplicate key",
       reply("HTTP/1.1 200 OK", R"({"success":true,"allVersions":[{"version":"3.2.0","version":"3.3.0"}]})"),
       "error decoding response body"},
      {"success false", reply("HTTP/1.1 200 OK", R"({"success":false,"allVersions":[]})"), "API returned success=false"},
      {"success false, no list", reply("HTTP/1.1 200 OK", R"({"success":false})"), "error decoding response body"},
      {"not JSON", reply("HTTP/1.1 200 OK", "<html></html>"), "error decoding response body"},
      {"compressed body is not read as JSON",
       reply("HTTP/1.1 200 OK", "\x1f\x8b\x08\x00", "Content-Encoding: gzip\r\n"), "error decoding response body"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", std::string_view(kGood).size(), kGood),
       "", true},
      {"closed before any answer", "", "error sending request for url ({url})"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "error sending request for url ({url})"},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"succ",
       "error decoding response body"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "error sending request for url ({url})"},
  };
  // Each case gets its own server, so its recorded requests and port are separate from the others.
  for (const auto& c : cases) {
    LoopbackHttpsServer server(pki(), always(c.raw));
    Outcome o = check(server);
    std::string want = c.want;
    if (auto p = want.find("{url}"); p != std::string::npos) want.replace(p, 5, server.base_url() + "/api/versions");
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.text;
    if (!c.ok) {
      EXPECT_EQ(o.text, want) << c.name;
    }
  }
}

TEST(UpdateClient, BodyBeyondTheCapFails) {
  // Valid JSON all the way, so only the cap can fail it.
  std::string body = R"({"success":true,"allVersions":[],"pad":")" + std::string(update::kMaxBodyBytes, 'a') + "\"}";
  // This body is kMaxBodyBytes + 42 bytes (a 40-byte prefix, the padding, then the closing quote
  // and brace), so it exceeds the cap, and exceeding it is reported as a decode error.
  LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 200 OK", body)));
  EXPECT_EQ(check(server).text, "error decoding response body");

  // Here the same shape is kMaxBodyBytes - 58 bytes, under the cap, so it must pass.
  std::string fits = R"({"success":true,"allVersions":[],"pad":")" + std::string(update::kMaxBodyBytes - 100, 'a') + "\"}";
  LoopbackHttpsServer server2(pki(), always(reply("HTTP/1.1 200 OK", fits)));
  EXPECT_TRUE(check(server2).ok);
}

namespace {
// "/api/versions" -> "/r1" -> ... -> "/r{hops}", which answers kGood.
LoopbackHttpsServer::Handler chain(int hops, std::function<std::string(int)> location = nullptr) {
  // Each hop is numbered from the target: "/api/versions" is 0, "/rN" is N because substr(2) drops
  // the leading "/r", so "/r7" gives 7.
  return [hops, location](const HttpRequest& r, TlsConnection& c) {
    int at = r.target == "/api/versions" ? 0 : std::stoi(r.target.substr(2));
    if (at == hops) {
      c.send(reply("HTTP/1.1 200 OK", kGood));
      return;
    }
    // A location function receives the next hop number and may return any Location text; without
    // one, the next hop is a relative path on the same server.
    std::string loc = location ? location(at + 1) : fmt::format("/r{}", at + 1);
    const char* codes[] = {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect",
                           "308 Permanent Redirect"};
    // at % 5 cycles through the five redirect codes, so hop 0 answers 301, hop 4 answers 308 and
    // hop 5 answers 301 again.
    c.send(reply(fmt::format("HTTP/1.1 {}", codes[at % 5]), "moved", "Location: " + loc + "\r\n"));
  };
}
}  // namespace

// chain(10) redirects ten times, from /api/versions to /r1 and on to /r10, which answers kGood: 11
// requests, so exactly ten redirects are still followed.
TEST(UpdateClient, RedirectsUpToTenAreFollowed) {
  LoopbackHttpsServer server(pki(), chain(10));
  Outcome o = check(server);
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(server.requests().back().target, "/r10");
}

// chain(11) makes /r10 redirect to /r11; the client gives up without requesting /r11, so the
// server still records 11 requests and the error names /r10, the last URL actually fetched.
TEST(UpdateClient, EleventhRedirectFailsNamingTheLastUrlRequested) {
  LoopbackHttpsServer server(pki(), chain(11));
  Outcome o = check(server);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, fmt::format("error following redirect for url ({}/r10)", server.base_url()));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(UpdateClient, AbsoluteRedirectAndFailureAfterItNameTheTarget) {
  std::string base;
  // base is filled only after the server exists, because the absolute Location needs its URL; the
  // handler captures it by reference and reads it only when check sends a request.
  LoopbackHttpsServer server(pki(), [&base](const HttpRequest& r, TlsConnection& c) {
    if (r.target == "/api/versions")
      c.send(reply("HTTP/1.1 302 Found", "", "Location: " + base + "/moved/here?x=1\r\n"));
    else
      c.send(reply("HTTP/1.1 410 Gone", ""));
  });
  base = server.base_url();
  EXPECT_EQ(check(server).text, fmt::format("HTTP status client error (410 Gone) for url ({}/moved/here?x=1)", base));
}

// Only https, for the request and every redirect: a redirect elsewhere is not followed.
TEST(UpdateClient, RedirectToAnythingButHttpsIsNotFollowed) {
  // Refused: plain http, file, ftp, a custom scheme, and an https URL with a space in the host.
  // Each time the error names the original endpoint and no second request reaches the server.
  for (const char* loc : {"http://127.0.0.1:1/api/versions", "file:///etc/passwd", "ftp://127.0.0.1/x",
                          "stemcard://x", "https://exa mple.com/"}) {
    LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 302 Found", "", fmt::format("Location: {}\r\n", loc))));
    Outcome o = check(server);
    EXPECT_EQ(o.text, fmt::format("error following redirect for url ({}/api/versions)", server.base_url())) << loc;
    EXPECT_EQ(server.requests().size(), 1u) << loc;
  }
}

// Each failing check stops in the TLS handshake, before a request is read, which is why the server
// records none.
TEST(UpdateClient, CertificateChecksStayOn) {
  LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 200 OK", kGood)));
  std::string want = fmt::format("error sending request for url ({}/api/versions)", server.base_url());
  // Another CA.
  EXPECT_EQ(check(server, make_test_pki().ca_pem).text, want);
  // The roots built into the program do not know the test CA, and the system's default
  // store is never consulted, even where the environment points it at the test CA.
  TempDir dir;
  // Puts the test CA where SSL_CERT_FILE and SSL_CERT_DIR will point.
  write_file(dir / "ca.pem", pki().ca_pem);
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  // The client gets only the embedded roots as its CA bundle; the handshake still failing shows
  // the environment's store was not added to them.
  EXPECT_EQ(check(server, std::string(update::embedded_root_certificates())).text, want);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateClient, EmbeddedRootsArePublicRoots) {
  std::string_view roots = update::embedded_root_certificates();
  std::size_t count = 0;
  // Counts PEM certificate headers; restarting the search at p + 1 steps past the match just
  // found. More than 50 separates a public root bundle from a single test CA.
  for (std::size_t p = roots.find("-----BEGIN CERTIFICATE-----"); p != std::string_view::npos;
       p = roots.find("-----BEGIN CERTIFICATE-----", p + 1))
    ++count;
  EXPECT_GT(count, 50u);
}

TEST(UpdateClient, NothingListeningFailsToSend) {
  int port;
  {
    // The server is destroyed at the end of this block, so its port is no longer listening when
    // the client connects.
    LoopbackHttpsServer gone(pki(), always(""));
    port = gone.port();
  }
  auto client = update::UpdateClient::for_testing(fmt::format("https://127.0.0.1:{}", port), pki().ca_pem);
  try {
    client.fetch();
    FAIL() << "answered";
  } catch (const update::CheckError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("error sending request for url (https://127.0.0.1:{}/api/versions)", port));
  }
}

// The 10-second limit covers the whole request: a server that stalls before its head or
// halfway through the body cannot hold the check longer.
TEST(UpdateClient, StallsEndAtTheTotalTimeLimit) {
  struct Case {
    const char* name;
    // What the server sends before stalling: nothing, so the client waits for the head and reports
    // a send error; or a head promising 500 bytes with only part of a body and no Connection:
    // close, so it waits inside the body and reports a decode error.
    std::string before_stall;
    std::string want;
  } cases[] = {
      {"head", "", "error sending request for url ({url})"},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"success\":true,", "error decoding response body"},
  };
  // Both cases run on their own threads at once, so the test waits about one time limit rather
  // than two.
  std::vector<std::thread> runs;
  std::vector<std::pair<Outcome, double>> got(std::size(cases));
  std::vector<std::unique_ptr<LoopbackHttpsServer>> servers;
  for (const auto& c : cases) {
    std::string first = c.before_stall;
    // The handler sends the case's prefix, then holds the connection for 30 s, three times the
    // client's limit.
    servers.push_back(std::make_unique<LoopbackHttpsServer>(pki(), [first](const HttpRequest&, TlsConnection& conn) {
      conn.send(first);
      conn.stall(30s);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // i is copied; the rest is captured by reference and outlives the threads because they are
    // joined before it is used. Each thread writes only its own got[i].
    runs.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      Outcome o = check(*servers[i]);
      got[i] = {o, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
    });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string want = cases[i].want;
    if (auto p = want.find("{url}"); p != std::string::npos)
      want.replace(p, 5, servers[i]->base_url() + "/api/versions");
    EXPECT_EQ(got[i].first.text, want) << cases[i].name;
    // Ended by the limit, not by anything earlier; the bound is loose for busy machines.
    EXPECT_GE(got[i].second, 9.5) << cases[i].name;
    // Well below the 30 s stall, so the stall's end did not finish the check.
    EXPECT_LT(got[i].second, 20.0) << cases[i].name;
  }
}

// Six threads check one server at once; each must succeed and send its own request, so six are
// recorded.
TEST(UpdateClient, OverlappingChecksShareNothing) {
  LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 200 OK", kGood)));
  std::vector<std::thread> runs;
  std::vector<Outcome> got(6);
  for (std::size_t i = 0; i < got.size(); ++i) runs.emplace_back([&, i] { got[i] = check(server); });
  for (auto& t : runs) t.join();
  for (const auto& o : got) EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(server.requests().size(), got.size());
}

namespace {
// A plain HTTP proxy on 127.0.0.1 that tunnels CONNECT requests, and remembers them.
class ConnectProxy {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname, then
  // starts the accept loop on its own thread.
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("proxy listen failed");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the accept4 blocked in serve fail, so serve returns
  // and join can finish; the descriptor is closed only after that thread is gone.
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Returns a copy taken under the lock, since serve appends from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time: reads until the end of the request head, records its first
  // line, connects to the loopback port after the last colon, answers 200, then relays bytes both
  // ways until a side closes, a write falls short, or 5 s pass without data.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string first = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(first);
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      int port = std::stoi(first.substr(first.rfind(':') + 1));
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      // If the upstream connect fails, no answer is written and both sockets are closed, which the
      // client sees as a closed connection.
      if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(c, ok.data(), ok.size());
        pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        for (bool open = true; open && ::poll(fds, 2, 5000) > 0;) {
          for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // i is the readable side and 1 - i the other, so bytes from the client (0) go to the
            // server (1) and bytes from the server go back to the client.
            if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) open = false;
          }
        }
      }
      ::close(up);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which serve's thread appends to while requests() copies it.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};
}  // namespace

TEST(UpdateClient, TakesTheProxyFromTheEnvironment) {
  LoopbackHttpsServer server(pki(), always(reply("HTTP/1.1 200 OK", kGood)));
  ConnectProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  Outcome o = check(server);
  ::unsetenv("https_proxy");
  EXPECT_TRUE(o.ok) << o.text;
  // The proxy saw exactly one CONNECT naming the server's port and the server saw one request, so
  // the check went through the tunnel.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server.port())});
  EXPECT_EQ(server.requests().size(), 1u);
}
