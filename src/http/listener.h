#pragma once
// The HTTP/1.1 listener: accepts connections, parses requests into the facade records, runs the
// request handler inline on the connection's I/O lane (lending the lane a spare thread when a
// handler blocks, so it never holds up other connections), writes responses, and shuts down
// gracefully. Sockets and the event loops stay inside its .cpp files (listener_impl.h).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/facade.h"

namespace http {

// Returned by Serve once the server has been shut down on purpose.
const Error& ErrServerClosed();

struct ListenerOptions {
  std::string name = "Quillmire/1.0";  // the Server header
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};  // between keep-alive requests
  size_t maxBodySize = 16u << 20;   // larger bodies are refused with 413, never truncated
  size_t maxHeaderSize = 64u << 10;  // request line plus headers; larger is 431
  size_t workerThreads = 64;  // spare threads for lanes whose threads block in handlers
  size_t ioThreads = 2;       // lanes, one thread each while no handler blocks
  std::chrono::seconds tcpKeepAlive{60};
  // The reads and sends of a lane's round of events go to the kernel together, in one system
  // call, where it offers io_uring; off, or without it, each is a call of its own.
  bool batchedIo = true;
};

// Called on an I/O thread for every well-formed request; it may block. The response starts out empty
// (status 200); the server adds Server, Date, Content-Length and a default Content-Type.
using Handler = std::function<void(const Request&, Response&)>;
// Called before the handler; answers the request and returns true when that takes no waiting
// (no script, no lock held for long, no compression). Returning false leaves the response
// untouched and passes the request on to the handler.
using QuickHandler = std::function<bool(const Request&, Response&)>;

class Listener {
 public:
  Listener(ListenerOptions options, Handler handler);
  ~Listener();  // shuts down (1 s limit) when still serving
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the address: ":port" (every interface, IPv4 and IPv6), "host:port" or "[v6]:port".
  // Port 0 picks a free port; port() then tells which.
  Error Listen(std::string_view address);
  int port() const;
  // Connections open at this moment.
  size_t OpenConnections() const;
  // Connections each I/O lane serves at this moment, lane by lane.
  std::vector<size_t> ConnectionsPerLane() const;
  // Set before Serve; none by default.
  void setQuickHandler(QuickHandler h);
  // Serves until Shutdown; returns ErrServerClosed then, or the error that stopped it.
  Error Serve();
  Error ListenAndServe(std::string_view address);

  // Stops accepting, closes idle connections, lets requests in progress finish (their
  // responses carry Connection: close), and closes what is left when the limit is reached,
  // returning "context deadline exceeded" in that case.
  Error Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
