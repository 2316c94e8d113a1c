#pragma once
// An incremental HTTP/1.1 request parser that works in place on a connection's read buffer. It
// fills an http::Request (reusing the request's strings from one request to the next), reads
// fixed-length and chunked bodies, enforces the size limits and refuses ambiguous framing.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/facade.h"

namespace http {

class RequestParser {
 public:
  enum class Status {
    NeedMore,  // read more bytes and call parse again
    Done,      // a whole request, head and body
    Error,     // malformed or over a limit: answer errorStatus() and close the connection
  };

  RequestParser(size_t maxHeaderSize, size_t maxBodySize) : maxHeader_(maxHeaderSize), maxBody_(maxBodySize) {}

  // Begins a new request, filled into req, which must outlive the parse. Fills method, uri,
  // headers (names as sent, in order), host (lower-cased Host header) and body; the other
  // fields are left alone.
  void start(Request& req);

  // Takes in bytes from the front of data. The first `consumed` bytes are done with and are to
  // be dropped by the caller; the rest (an incomplete head or line) must be offered again, with
  // whatever arrives after it, on the next call. After Done, the bytes past `consumed` belong to
  // the next request.
  Status parse(std::string_view data, size_t& consumed);

  bool headDone() const { return state_ != State::Head && state_ != State::Error; }
  // After Error: the status to answer (400, 413, 431, 501 or 505) and its reason text.
  int errorStatus() const { return error_; }
  std::string_view errorText() const;
  // Known once the head is done.
  unsigned version() const { return version_; }  // 10 or 11
  bool keepAlive() const { return keepAlive_; }
  bool isHead() const { return isHead_; }
  // The client sent "Expect: 100-continue" and waits for the interim answer before its body.
  bool expectsContinue() const { return expectContinue_; }
  // Bytes of a Content-Length body still to come. The caller may read them straight onto the
  // end of the request's body and report them with bodyRead, sparing a copy.
  size_t bodyMissing() const { return state_ == State::Body ? static_cast<size_t>(remaining_) : 0; }
  void bodyRead(size_t n);

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Error };
  Status fail(int status);
  Status parseHead(const char* p, size_t size, size_t& consumed);
  Status finishHead();
  Status parseBody(const char* p, size_t len, size_t& used);
  // Each takes one line from [p, end): the bytes it used, 0 when the line is not complete yet,
  // or -1 after fail().
  ptrdiff_t parseRequestLine(const char* p, const char* end);
  ptrdiff_t parseHeaderLine(const char* p, const char* end);
  bool parseVersion(const char* version, const char* end, const char*& nl);

  size_t maxHeader_, maxBody_;
  Request* req_ = nullptr;
  State state_ = State::Head;
  int error_ = 0;
  // Head lines are parsed as they arrive, in one sweep each; lineStart_ is where the next one
  // begins, relative to the bytes offered next. Until the head is done the caller keeps
  // offering every byte of it, so the values already taken in stay valid.
  size_t lineStart_ = 0;
  size_t headers_ = 0;  // header lines taken in so far
  bool requestLine_ = false;
  uint64_t remaining_ = 0;  // Content-Length body or current chunk
  size_t trailerBytes_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true, isHead_ = false, expectContinue_ = false, chunked_ = false;
  std::vector<uint8_t> kinds_;  // per header, which framing header it is (reused)
  HeaderList spare_;             // header slots (and their storage) a shorter request left over
};

}  // namespace http
