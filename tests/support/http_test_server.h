/*
 * Accepts loopback connections and answers each request with whatever the test's handler returns.
 * The constructor binds, listens and starts the accepting thread, which gives each connection a
 * thread that reads a request, records it, calls the handler and writes the reply until the peer
 * leaves or the server stops. The mutex guards the recorded requests and the thread list, while
 * the counters and flags are atomics that a test can read at any time. The certificate class makes
 * the TLS context that the server then owns. Destruction raises the stop flag and joins the
 * threads, so a handler that blocks also holds up the destructor.
 */
#pragma once
// A small HTTP/1.1 server on loopback for the outbound client's tests: keep-alive, one thread
// per connection, optional TLS with a certificate made on the spot. It records every request
// as received (headers in order and spelling) and counts the connections it accepted and
// still holds open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testhttpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method, target;
  HeaderList headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // Returns the first match, ignoring case. A header sent with an empty value gives an empty
  // string, which differs from nullopt for one that was not sent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  // Shows duplicates that the lookup above hides, since repeated headers stay separate entries in
  // the list.
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
    return n;
  }
};

// What the handler wants sent; the defaults make an empty 200 response. A hang is checked before
// the delay and the body, so it overrides both.
struct Reply {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
  size_t fillBytes = 0;  // instead of body: this many copies of fill
  char fill = 'x';
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer
};

// A certificate authority and leaf certificates it signs, made in memory.
class TestPKI {
 public:
  TestPKI() {
    // The authority signs itself: its own key is also the signer, and the null issuer makes the
    // subject name serve as issuer name.
    caKey_ = EVP_EC_gen("P-256");
    ca_ = makeCert(caKey_, caKey_, nullptr, "Test CA", {}, true);
  }
  ~TestPKI() {
    X509_free(ca_);
    EVP_PKEY_free(caKey_);
  }
  // A server context with a fresh leaf for the given subjectAltName entries
  // ("DNS:localhost,IP:127.0.0.1").
  SSL_CTX* serverContext(const std::string& sans) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = makeCert(key, caKey_, ca_, "leaf", sans, false);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, leaf);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context took its own references to the certificate and key, so the local ones are
    // released here. The returned context belongs to the caller until it is handed to a server.
    X509_free(leaf);
    EVP_PKEY_free(key);
    return ctx;
  }
  // Writes the authority's certificate as PEM.
  void writeCA(const std::string& path) const {
    // Only the certificate goes to disk, for a client to use as its trust root; the private key
    // stays in memory.
    BIO* b = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(b, ca_);
    BIO_free(b);
  }

 private:
  // Builds and signs one certificate: key is the subject's, signer is the issuing authority's. The
  // caller owns the result.
  static X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, const std::string& sans,
                        bool isCA) {
    // Shared by all authorities in the process, so each certificate gets a different serial
    // number. It is a plain counter, so certificates have to be made from one thread at a time.
    static long serial = 1;
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Starting an hour in the past keeps the certificate valid for a peer whose clock runs
    // slightly behind; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    // This points into the certificate itself, so the entry added next changes its subject
    // directly.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made from the text is freed straight away.
    auto ext = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    ext(NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
    if (isCA) ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!sans.empty()) ext(NID_subject_alt_name, sans);
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(x, signer, EVP_sha256());
    return x;
  }

  EVP_PKEY* caKey_ = nullptr;
  X509* ca_ = nullptr;
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // tls (owned from here on) makes it an HTTPS server.
  explicit Server(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up is an error on that connection only
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 512);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, when the socket is listening and all members exist,
    // including the mutex and lists declared after this thread.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Server() {
    // Set before the shutdown wakes accept, so that the failed accept is taken as the end and not
    // retried.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // Once the accepting thread is gone, no connection thread can be added behind the swap below.
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      // The threads are taken out under the lock but joined without it, because a connection
      // thread may need the same lock to record a request before it can finish.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (tls_) SSL_CTX_free(tls_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Off: requests are only counted (memory measurements stay about the client).
  void record(bool on) { record_ = on; }
  size_t served() const { return served_.load(); }
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  // Bytes of response bodies written on connections that have ended.
  size_t bodyBytesWrittenOnClosed() const { return closedBodyBytes_.load(); }
  // Returns a copy made under the lock, so a test can inspect it while connections go on
  // recording.
  std::vector<Request> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::optional<Request> last() const {
    std::lock_guard l(mu_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
  }

 private:
  // Used by a single connection thread. The input buffer can hold more than one request; what is
  // left after one is the start of the next.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in;
    size_t bodyBytes = 0;
  };

  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The increment comes first, so the first connection is number 1. It counts as open before
      // its thread has begun to run.
      const int id = ++accepted_;
      ++open_;
      std::lock_guard l(mu_);
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Waits for input with a short poll so that a stopping server is noticed.
  bool readable(Conn& c) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so without this check
    // the wait could continue with data at hand.
    if (c.ssl && SSL_pending(c.ssl) > 0) return true;
    while (!stop_) {
      pollfd p{c.fd, POLLIN, 0};
      // Each round lasts at most 50 ms, which bounds how long an idle connection delays the
      // destructor.
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // End of stream, an error and a stopping server all give false, and the callers drop the
  // connection in each case.
  bool fill(Conn& c) {
    if (!readable(c)) return false;
    char buf[65536];
    ssize_t n = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool write(Conn& c, const char* data, size_t len) {
    while (len > 0) {
      // SSL_write takes an int length, so one call is capped at 1 MiB and the loop sends the rest.
      ssize_t n = c.ssl ? SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(len, 1 << 20)))
                        : ::send(c.fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<Request> readRequest(Conn& c, int id) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(c)) return std::nullopt;
    }
    Request r;
    r.connection = id;
    std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target lies between the first and the last space, so inner spaces survive: "GET /a b
    // HTTP/1.1" has them at 3 and 8, giving the four characters "/a b".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    // A request line without headers has no line break left in the head, and the header loop is
    // then skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    size_t length = 0;
    // Only Content-Length gives a request a body here; without it the body is empty.
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (c.in.size() < length) {
      if (!fill(c)) return std::nullopt;
    }
    r.body = c.in.substr(0, length);
    c.in.erase(0, length);
    return r;
  }

  void serve(int fd, int id) {
    Conn c;
    c.fd = fd;
    bool ok = true;
    if (tls_) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, fd);
      // A failed handshake skips the loop but still reaches the cleanup below, which keeps the
      // open count right.
      ok = SSL_accept(c.ssl) == 1;
    }
    while (ok && !stop_) {
      std::optional<Request> r = readRequest(c, id);
      if (!r) break;
      ++served_;
      if (record_) {
        // Recorded before the handler runs, so a test can see a request whose answer is delayed or
        // never comes. The lock ends with this block, so handlers on different connections can run
        // at the same time.
        std::lock_guard l(mu_);
        requests_.push_back(*r);
      }
      Reply reply = handler_(*r);
      if (reply.hang) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      const size_t length = reply.fillBytes ? reply.fillBytes : reply.body.size();
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      bool hasLength = false;
      for (const auto& [k, v] : reply.headers) {
        head += k + ": " + v + "\r\n";
        // A length given by the handler is sent as it is, even when it disagrees with the body.
        hasLength = hasLength || strcasecmp(k.c_str(), "Content-Length") == 0;
      }
      if (!hasLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
      head += "\r\n";
      // HEAD gets the same headers, with the length the body would have had, but no body bytes.
      if (r->method == "HEAD") {
        if (!write(c, head.data(), head.size())) break;
        continue;
      }
      if (!reply.fillBytes) {
        // One write for a small response: a head and a body sent apart would wait on each
        // other's acknowledgement (Nagle's algorithm against delayed ACKs).
        head += reply.body;
        if (!write(c, head.data(), head.size())) break;
        c.bodyBytes += reply.body.size();
        continue;
      }
      if (!write(c, head.data(), head.size())) break;
      if (reply.fillBytes) {
        // A large body is sent from one repeated 64 KiB block, so it is never held whole: 100000
        // bytes go out as 65536 and then 34464.
        const std::string chunk(1 << 16, reply.fill);
        size_t left = reply.fillBytes;
        while (left > 0 && ok) {
          const size_t n = std::min(left, chunk.size());
          ok = write(c, chunk.data(), n);
          if (ok) c.bodyBytes += n;
          left -= n;
        }
      } else {
        ok = write(c, reply.body.data(), reply.body.size());
        if (ok) c.bodyBytes += reply.body.size();
      }
    }
    // Added before the open count drops, so a test that waits for open() to reach zero then reads
    // the full total.
    closedBodyBytes_ += c.bodyBytes;
    if (c.ssl) SSL_free(c.ssl);
    ::close(fd);
    --open_;
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> record_{true};
  std::atomic<size_t> served_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<size_t> closedBodyBytes_{0};
  std::thread acceptor_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
};

}  // namespace testhttpd
