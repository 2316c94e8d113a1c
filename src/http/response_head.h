#pragma once
// The head of a response as the listener sends it: the status line, the handler's headers
// minus the framing ones (Connection, Content-Length and Transfer-Encoding are the listener's),
// then Server and Date, a default Content-Type, Content-Length and Connection where needed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/facade.h"

namespace http {

struct HeadFacts {
  unsigned version = 11;        // the request's: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;        // the connection stays open after this response
  std::string_view serverLine;  // "Server: <name>\r\n", sent unless the headers hold a Server
  std::string_view dateLine;    // "Date: <HTTP date>\r\n"
  const HeadLines* lines = nullptr;  // written after the headers, as they are
};

// The status a response goes out with when the handler set `status`: 500 in place of an
// interim status (1xx is no final answer) and of one outside 100-999, the status itself
// otherwise.
int SentStatus(int status);
// False for the statuses whose responses never carry a body (1xx, 204, 304).
bool StatusHasBody(int status);

// Writes the head into buf, which grows when needed and is never shrunk (it is reused from
// response to response), and returns the head's length. A status outside 100..999 goes out as
// 500 (the connection turns a handler's 1xx into 500 before, see SentStatus). Responses that
// carry no body (1xx, 204, 304) get neither Content-Type nor Content-Length.
size_t writeResponseHead(std::string& buf, int status, const HeaderList& headers, uint64_t bodySize,
                         const HeadFacts& facts);

// Connection, Content-Length and Transfer-Encoding: the listener's, never a handler's.
bool isFramingHeader(std::string_view name);

// "Date: <now as an HTTP date>\r\n", rebuilt at most once per second per thread.
std::string_view dateHeaderLine();

}  // namespace http
