#pragma once
// An incremental HTTP/1.1 request parser that works in place on a connection's read buffer. It
// fills an http::Request (reusing the request's strings from one request to the next), reads
// fixed-length and chunked bodies, enforces the size limits and refuses ambiguous framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/facade.h"

namespace http {

namespace detail {

// A header name in small letters, as a template argument, so that headerNameIs<"server">
// compiles to a length test and a few masked word compares.
template <size_t N>
struct LowerName {
  char s[N];
  consteval LowerName(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) s[i] = text[i];
  }
};

// The bytes of s from at as a word, or (mask) 0x20 in place of each small letter: or-ing that
// into a name's word leaves its letters small and its other bytes as they are.
template <class W>
constexpr W wordOf(const char* s, size_t at, bool mask) {
  W w = 0;
  for (size_t i = 0; i < sizeof(W); ++i) {
    char c = s[at + i];
    W b = mask ? (c >= 'a' && c <= 'z' ? 0x20 : 0) : static_cast<unsigned char>(c);
    w |= b << (8 * i);
  }
  return w;
}

template <LowerName L, size_t At, class W>
inline bool wordIs(const char* p) {
  constexpr W v = wordOf<W>(L.s, At, false), m = wordOf<W>(L.s, At, true);
  W a;
  std::memcpy(&a, p + At, sizeof(W));
  return (a | m) == v;
}

template <LowerName L, class W, size_t... I>
inline bool wordsAre(const char* p, std::index_sequence<I...>) {
  constexpr size_t n = sizeof L.s - 1;
  // The last word ends where the name does, overlapping the one before it.
  // One & over all words, no branch per word.
  return (static_cast<unsigned>(wordIs<L, std::min(I * sizeof(W), n - sizeof(W)), W>(p)) & ...) != 0;
}

}  // namespace detail

// name equals L but for the case of its letters; L holds at least 4 characters. The parser
// and the listener compare the header names they treat specially this way.
template <detail::LowerName L>
bool headerNameIs(std::string_view name) {
  constexpr size_t n = sizeof L.s - 1;
  static_assert(n >= 4);
  using W = std::conditional_t<(n >= 8), uint64_t, uint32_t>;
  return name.size() == n && detail::wordsAre<L, W>(name.data(), std::make_index_sequence<(n + sizeof(W) - 1) / sizeof(W)>{});
}

// Why a request was refused; each reason carries the status it is answered with.
enum class Refusal : uint8_t {
  None,
  BadRequestLine,
  EmptyTarget,
  BadTarget,
  TargetUserinfo,
  BadVersion,
  UnsupportedVersion,
  BareLineFeed,
  BadHeaderName,
  BadHeaderValue,
  FoldBeforeHeader,
  MissingHost,
  RepeatedHost,
  BadHost,
  BadContentLength,
  RepeatedContentLength,
  LengthWithChunked,
  ChunkedOnHTTP10,
  RepeatedTransferEncoding,
  BadTransferEncoding,
  UnsupportedTransferEncoding,
  BadChunkSize,
  BadChunkEnd,
  BadTrailer,
  TargetTooLong,
  HeadTooLarge,
  TrailerTooLarge,
  BodyTooLarge,
};

struct RefusalInfo {
  int status;
  std::string_view text;  // a short phrase for the debug log
};
RefusalInfo describe(Refusal r);

// True for a Host value of the URI grammar: a registered name, an IPv4 address or a bracketed
// IP literal, then an optional ":port". Empty is allowed (a target without authority).
bool validHost(std::string_view host);

class RequestParser {
 public:
  enum class Status {
    NeedMore,  // read more bytes and call parse again
    Done,      // a whole request, head and body
    Error,     // malformed or over a limit: answer errorStatus() and close the connection
  };

  RequestParser(size_t maxHeaderSize, size_t maxBodySize) : maxHeader_(maxHeaderSize), maxBody_(maxBodySize) {}

  // Begins a new request, filled into req, which must outlive the parse. Fills method, uri,
  // headers (names as sent, in order), host (lower-cased, from the Host header or from an
  // absolute-form target) and body; the other fields are left alone.
  void start(Request& req);

  // Takes in bytes from the front of data. The first `consumed` bytes are done with and are to
  // be dropped by the caller; the rest (an incomplete head or line) must be offered again, with
  // whatever arrives after it, on the next call. After Done, the bytes past `consumed` belong to
  // the next request.
  Status parse(std::string_view data, size_t& consumed);

  bool headDone() const { return state_ != State::Head && state_ != State::Error; }
  // After Error: why, the status to answer (400, 413, 414, 431, 501 or 505) and its reason
  // phrase, which is also the body sent with it.
  Refusal refusal() const { return refusal_; }
  int errorStatus() const { return describe(refusal_).status; }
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
  Status fail(Refusal why);
  Status parseHead(const char* p, size_t size, size_t& consumed);
  Status finishHead();
  Status parseBody(const char* p, size_t len, size_t& used);
  // Each takes one line from [p, end): the bytes it used, 0 when the line is not complete yet,
  // or -1 after fail().
  ptrdiff_t parseRequestLine(const char* p, const char* end);
  ptrdiff_t parseHeaderLine(const char* p, const char* end);
  bool parseVersion(const char* version, const char* end, const char*& nl);
  Status checkTarget();

  size_t maxHeader_, maxBody_;
  Request* req_ = nullptr;
  State state_ = State::Head;
  Refusal refusal_ = Refusal::None;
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
