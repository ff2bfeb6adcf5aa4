/*
 * make_test_pki generates two P-256 keys, a self-signed CA and a server certificate the CA signs,
 * returned as PEM text, so a client trusting ca_pem can verify the server. LoopbackHttpsServer
 * loads that certificate and key into one SSL_CTX, listens on loopback and runs an accept thread
 * that starts one thread per connection. Each connection thread does the handshake, reads the
 * request head, records it and passes it to the handler with a TlsConnection for the answer. The
 * destructor raises the stopping flag and joins every thread before freeing the socket and
 * context.
 */
#pragma once
// A loopback HTTPS server for tests: a throw-away CA and a certificate for 127.0.0.1,
// made at test time, and a scripted answer per request. Link OpenSSL::SSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stemcard::testing {

// A CA and a server certificate it signed, for the IP address 127.0.0.1.
struct TestPki {
  // The CA certificate a client must trust to accept the server.
  std::string ca_pem;
  std::string cert_pem;
  // The server's private key, written without encryption or password.
  std::string key_pem;
};

namespace tls_detail {
// Serializes into a memory BIO and copies the bytes out before BIO_free, since the data pointer
// belongs to the BIO.
inline std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
inline std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
// The context names issuer and subject so that key identifier extensions can be worked out; the
// certificate keeps its own copy of the extension, so the local one is freed.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
// With no issuer the certificate is a self-signed CA signed by its own key; otherwise it is a
// server certificate naming the issuer's subject and signed with issuer_key.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago to a day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (!issuer) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's subject key identifier is what the server certificate's "keyid:always" authority
    // key identifier reads.
    add_ext(x, iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_ext_key_usage, "serverAuth");
    add_ext(x, iss, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(x, iss, NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}
}  // namespace tls_detail

inline TestPki make_test_pki() {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!ca_key || !key) throw std::runtime_error("key generation failed");
  X509* ca = tls_detail::make_cert(ca_key, "Stemcard Test CA", nullptr, nullptr, 1);
  // Serial 2, signed by the CA's key; serial 1 went to the CA.
  X509* cert = tls_detail::make_cert(key, "127.0.0.1", ca, ca_key, 2);
  TestPki out{tls_detail::pem_of(ca), tls_detail::pem_of(cert), tls_detail::pem_of(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

struct HttpRequest {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// One accepted TLS connection; the handler writes its answer through it.
class TlsConnection {
 public:
  // stopping_ refers to the server's flag, so a connection must not outlive its server.
  TlsConnection(SSL* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // On an error the rest of the bytes are dropped without notice.
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Holds the connection open, sending nothing, until the time passes or the server stops.
  void stall(std::chrono::milliseconds d) {
    // Checked every 20 ms, so stopping the server ends a stall within about that time.
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// The server on 127.0.0.1, port chosen by the system. Every connection serves one request
// and is then closed without a TLS close_notify (so a short body reads as cut off).
class LoopbackHttpsServer {
 public:
  using Handler = std::function<void(const HttpRequest&, TlsConnection&)>;

  // Throws if the context, certificate or key cannot be set up; the context takes its own
  // references, so the parsed certificate and key are freed here.
  LoopbackHttpsServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!ctx_ || !cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("server TLS set-up failed");
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, read back with getsockname.
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("loopback listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once fd_ and port_ are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // shutdown makes the blocked accept4 fail so the accept loop sees stopping_ and returns; joining
  // it first means no thread is added to conns_ after the swap.
  ~LoopbackHttpsServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Failed accepts are retried until the server is stopping.
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    // A one-second receive timeout keeps a silent client from blocking SSL_read forever; a
    // timed-out read ends the head loop.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads only to the blank line after the headers; any body bytes already received are
      // ignored.
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Without a complete head nothing is recorded and the handler never runs.
      if (head.find("\r\n\r\n") != std::string::npos) {
        HttpRequest req = parse(head);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
        }
        // The request is recorded before the handler runs, so requests() already lists it while
        // the answer is being sent.
        TlsConnection conn(ssl, stopping_);
        handler_(req, conn);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  // The request line splits at its first and last space, so "GET /a b HTTP/1.1" gives target "/a
  // b". Header names are lower-cased, leading spaces of values dropped, lines without a colon
  // skipped, a repeated name keeps its last value, and parsing stops at the empty line.
  static HttpRequest parse(const std::string& head) {
    HttpRequest r;
    std::size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    std::size_t a = first.find(' '), b = first.rfind(' ');
    r.method = first.substr(0, a);
    r.target = first.substr(a + 1, b - a - 1);
    r.version = first.substr(b + 1);
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = e + 2;
    }
    return r;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards conns_ and requests_, shared by the accept thread, the connection threads and callers
  // of requests().
  mutable std::mutex mutex_;
  std::vector<std::thread> conns_;
  std::vector<HttpRequest> requests_;
};

}  // namespace stemcard::testing
