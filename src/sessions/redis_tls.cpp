#include "sessions/redis_tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/openssl_api.h"

namespace sessions {

namespace {

// The oldest error OpenSSL queued on this thread, or fallback when there is none.
std::string sslErrorText(const char* fallback) {
  const openssl::Api& api = openssl::Get();
  unsigned long e = api.ERR_get_error();
  api.ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  api.ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A connected TCP socket to host:port, blocking, with each send and receive bounded by timeout.
Result<int> dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // Tries the resolved addresses in order and returns the first socket that connects; when none
  // does, the error tells of the last one tried. The timeout applies to each address on its own,
  // and name resolution is not covered by it. The caller owns the socket.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return errors::format("connect to {}:{}: {}", host, port, ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking for now, so that poll can bound the time connect takes.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n == 0) {
        // poll does not set errno when its time runs out, and the error text below is built from
        // errno.
        errno = ETIMEDOUT;
      } else if (n > 0) {
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or
        // why not.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) rc = 0;
        else errno = soErr;
      }
    }
    if (rc != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    const int one = 1;
    // Back to blocking mode: the TLS calls later rely on reads and writes that wait, and the two
    // socket timeouts end that wait.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return errors::format("connect to {}:{}: {}", host, port, last);
}

}  // namespace

Result<std::shared_ptr<RedisTLSContext>> RedisTLSContext::New(const std::string& caFile) {
  // A write to a connection Redis has closed must come back as an error (and a retry on a new
  // connection), not end the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Every other call here works on a context made below, so runs with OpenSSL loaded.
  std::string why;
  if (!openssl::Load(&why)) return errors::format("TLS setup: {}", why);
  const openssl::Api& api = openssl::Get();
  std::shared_ptr<RedisTLSContext> t(new RedisTLSContext());
  api.ERR_clear_error();
  t->ctx_ = api.SSL_CTX_new(api.TLS_client_method());
  if (!t->ctx_) return errors::format("TLS setup: {}", sslErrorText("cannot create a TLS context"));
  api.SSL_CTX_ctrl(t->ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);  // TLS 1.2 at least
  api.SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (api.SSL_CTX_set_default_verify_paths(t->ctx_) != 1) {
      return errors::format("TLS setup: the system's CA store: {}", sslErrorText("cannot load"));
    }
  } else if (api.SSL_CTX_load_verify_locations(t->ctx_, caFile.c_str(), nullptr) != 1) {
    return errors::format("TLS setup: CA file {}: {}", caFile, sslErrorText("cannot load"));
  }
  return t;
}

RedisTLSContext::~RedisTLSContext() {
  const openssl::Api& api = openssl::Get();
  if (ctx_) api.SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<RedisTLSConn>> RedisTLSConn::Connect(const RedisTLSContext& tls, const std::string& host, int port,
                                                            std::chrono::milliseconds timeout) {
  const openssl::Api& api = openssl::Get();  // loaded: tls was made
  Result<int> fd = dial(host, port, timeout);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<RedisTLSConn> c(new RedisTLSConn());
  c->fd_ = *fd;
  c->reader_ = redisReaderCreate();
  api.ERR_clear_error();
  c->ssl_ = api.SSL_new(tls.get());
  if (!c->reader_ || !c->ssl_ || api.SSL_set_fd(c->ssl_, c->fd_) != 1) {
    return errors::format("TLS with {}:{}: {}", host, port, sslErrorText("cannot set up the connection"));
  }
  // The certificate must name the host of the URL: an IP address as an IP SAN, a name as a DNS
  // one (also sent as SNI, which takes names only).
  X509_VERIFY_PARAM* param = api.SSL_get0_param(c->ssl_);
  if (api.X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    char* name = const_cast<char*>(host.c_str());  // SNI, as SSL_set_tlsext_host_name sets it
    if (api.SSL_ctrl(c->ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) != 1 ||
        api.SSL_set1_host(c->ssl_, host.c_str()) != 1) {
      return errors::format("TLS with {}:{}: {}", host, port, sslErrorText("cannot set the expected host name"));
    }
  }
  api.ERR_clear_error();
  errno = 0;
  const int rc = api.SSL_connect(c->ssl_);
  if (const long v = api.SSL_get_verify_result(c->ssl_); v != X509_V_OK) {
    api.ERR_clear_error();
    c->err_ = "refused";
    return errors::format("TLS with {}:{}: server certificate not trusted: {}", host, port,
                          api.X509_verify_cert_error_string(v));
  }
  if (rc != 1) {
    c->fail("TLS handshake", rc);
    return errors::format("TLS with {}:{}: {}", host, port, c->err_);
  }
  // With SSL_VERIFY_PEER a handshake without a verified certificate has already failed; this
  // only makes sure no cipher without one slipped through.
  if (!api.SSL_get0_peer_certificate(c->ssl_)) {
    c->err_ = "refused";
    return errors::format("TLS with {}:{}: the server sent no certificate", host, port);
  }
  return c;
}

RedisTLSConn::~RedisTLSConn() {
  const openssl::Api& api = openssl::Get();
  if (ssl_) {
    // A polite close_notify only on a connection in a known state.
    if (err_.empty()) api.SSL_shutdown(ssl_);
    api.SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (reader_) redisReaderFree(reader_);
}

void RedisTLSConn::fail(const std::string& what, int sslResult) {
  const openssl::Api& api = openssl::Get();
  const int sys = errno;
  const int e = api.SSL_get_error(ssl_, sslResult);
  broken_ = false;
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:
      broken_ = true;
      err_ = what + ": connection closed by Redis";
      break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket gives these only when its send or receive timeout ran out.
      err_ = what + ": timed out";
      break;
    case SSL_ERROR_SYSCALL:
      if (sys == EAGAIN || sys == EWOULDBLOCK) {
        err_ = what + ": timed out";
      } else if (sys == 0 || sys == ECONNRESET || sys == EPIPE || sys == ECONNABORTED || sys == ENOTCONN) {
        broken_ = true;
        err_ = what + ": " + (sys == 0 ? std::string("connection closed by Redis") : std::strerror(sys));
      } else {
        err_ = what + ": " + std::strerror(sys);
      }
      break;
    default:
      // OpenSSL 3 reports a close without close_notify (Redis killed or restarted) this way.
      if (ERR_GET_REASON(api.ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) broken_ = true;
      err_ = what + ": " + sslErrorText("TLS error");
      break;
  }
  api.ERR_clear_error();
}

redisReply* RedisTLSConn::Command(int argc, const char** argv, const size_t* lens) {
  const openssl::Api& api = openssl::Get();
  if (!err_.empty()) return nullptr;
  char* cmd = nullptr;
  const int len = redisFormatCommandArgv(&cmd, argc, argv, lens);
  if (len < 0) {
    err_ = "out of memory";
    return nullptr;
  }
  for (int off = 0; off < len;) {
    api.ERR_clear_error();
    errno = 0;
    const int n = api.SSL_write(ssl_, cmd + off, len - off);
    if (n <= 0) {
      redisFreeCommand(cmd);
      fail("send", n);
      return nullptr;
    }
    off += n;
  }
  redisFreeCommand(cmd);
  for (;;) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      err_ = std::string("protocol error: ") + reader_->errstr;
      return nullptr;
    }
    if (reply) return static_cast<redisReply*>(reply);
    char buf[16 * 1024];
    api.ERR_clear_error();
    errno = 0;
    const int n = api.SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      fail("receive", n);
      return nullptr;
    }
    if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) {
      err_ = std::string("protocol error: ") + reader_->errstr;
      return nullptr;
    }
  }
}

}  // namespace sessions
