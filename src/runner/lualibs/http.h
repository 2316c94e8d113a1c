#pragma once
// The outbound HTTP client behind __http_request: one process-wide libcurl client whose
// connections are shared by every Lua state and thread and reused between calls (at most 1024
// kept, idle ones closed after 60 s). HTTPS verifies the peer's certificate and host name.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace luajit {
class State;
}

namespace lualibs {

inline constexpr int kHTTPDefaultTimeoutSeconds = 30;
inline constexpr int kHTTPMaxTimeoutSeconds = 60;
// Longer bodies are cut to this length (and the response says truncated = true).
inline constexpr size_t kHTTPMaxBodyBytes = 10485760;
inline constexpr long kHTTPMaxKeptConnections = 1024;
inline constexpr long kHTTPIdleSeconds = 60;
inline constexpr std::string_view kHTTPUserAgent = "Quillmire/1.0";

// Settings a deployment (or a test) may change before or between requests.
struct HTTPClientOptions {
  // A PEM file of trusted certificate authorities; empty: the system's store.
  std::string caFile;
  // Idle connections older than this are closed.
  long idleSeconds = kHTTPIdleSeconds;
};
void ConfigureHTTPClient(const HTTPClientOptions& options);

// The standard reason phrase of a status code, or "Unknown Status Code".
std::string_view statusText(int code);

// The host function __http_request (method, url [, body [, options]]).
int httpRequest(luajit::State& L);
// Registers __http_request.
Error RegisterHTTPFunctions(luajit::State& L);

}  // namespace lualibs
