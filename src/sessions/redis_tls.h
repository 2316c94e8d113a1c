#pragma once
// Redis over TLS, for rediss:// URLs. The hiredis this builds on has no TLS, so the transport is
// OpenSSL on a socket of its own; commands are still formatted and replies parsed by hiredis,
// so callers handle the same redisReply objects as on a plain connection.
#include <hiredis/hiredis.h>
#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace sessions {

// What every TLS connection of a store trusts: the CAs of caFile (PEM), or the system's store
// when it is empty. Server certificates are always verified, host name included.
class RedisTLSContext {
 public:
  static Result<std::shared_ptr<RedisTLSContext>> New(const std::string& caFile);
  ~RedisTLSContext();
  RedisTLSContext(const RedisTLSContext&) = delete;
  RedisTLSContext& operator=(const RedisTLSContext&) = delete;
  SSL_CTX* get() const noexcept { return ctx_; }

 private:
  RedisTLSContext() = default;
  SSL_CTX* ctx_ = nullptr;
};

class RedisTLSConn {
 public:
  // Connects and completes the handshake; every step (connect, each send and receive) is
  // bounded by timeout.
  static Result<std::unique_ptr<RedisTLSConn>> Connect(const RedisTLSContext& tls, const std::string& host, int port,
                                                       std::chrono::milliseconds timeout);
  ~RedisTLSConn();
  RedisTLSConn(const RedisTLSConn&) = delete;
  RedisTLSConn& operator=(const RedisTLSConn&) = delete;

  // Sends one command and reads its reply (an error reply too). nullptr when the connection
  // failed, which Error() then describes; the connection is of no further use after that.
  redisReply* Command(int argc, const char** argv, const size_t* lens);
  const std::string& Error() const noexcept { return err_; }
  // The last failure was the peer closing or resetting the connection (not a timeout).
  bool Broken() const noexcept { return broken_; }

 private:
  RedisTLSConn() = default;
  void fail(const std::string& what, int sslResult);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  std::string err_;
  bool broken_ = false;
};

}  // namespace sessions
