// libFuzzer target for the request parser, as a connection drives it: every request in the
// input is parsed in turn (pipelining), once with all bytes at hand and once with the bytes
// arriving in pieces split at points drawn from the input. Both must read the same requests,
// and the parser may never look past the bytes it is offered (each offer sits in a heap block
// of exactly its size, so AddressSanitizer sees a read past the end).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace {

using http::Refusal;
using http::RequestParser;

struct Outcome {
  std::vector<std::string> requests;  // each accepted request, flattened
  RequestParser::Status last = RequestParser::Status::NeedMore;
  Refusal refusal = Refusal::None;
};

std::string flatten(const http::Request& r) {
  std::string s = r.method + ' ' + r.uri + " [" + r.host + "]";
  for (const auto& [k, v] : r.headers) s += '\n' + k + ": " + v;
  return s + "\n\n" + r.body;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds input in pieces of the sizes `next` gives (0: the rest at once).
Outcome feed(std::string_view input, const std::function<size_t()>& next) {
  RequestParser p(2048, 4096);
  http::Request req;
  p.start(req);
  Outcome out;
  std::string pending;
  size_t fed = 0;
  while (fed < input.size()) {
    size_t n = next();
    if (n == 0 || n > input.size() - fed) n = input.size() - fed;
    pending.append(input.substr(fed, n));
    fed += n;
    for (;;) {
      auto block = std::make_unique<char[]>(pending.size());
      std::memcpy(block.get(), pending.data(), pending.size());
      size_t used = 0;
      auto st = p.parse(std::string_view(block.get(), pending.size()), used);
      check(used <= pending.size());
      pending.erase(0, used);
      out.last = st;
      if (st == RequestParser::Status::Error) {
        out.refusal = p.refusal();
        check(out.refusal != Refusal::None && http::describe(out.refusal).status == p.errorStatus());
        return out;
      }
      if (st != RequestParser::Status::Done) break;
      // What the parser accepted is what the listener relies on.
      check(!req.method.empty() && !req.uri.empty() && http::validHost(req.host));
      check(req.body.size() <= 4096);
      for (const auto& [k, v] : req.headers) {
        check(!k.empty() && k.find_first_of(":\r\n ") == std::string::npos);
        check(v.find_first_of("\r\n") == std::string::npos);
      }
      out.requests.push_back(flatten(req));
      p.start(req);
      if (pending.empty()) break;
    }
  }
  return out;
}

bool limitReason(Refusal r) {
  return r == Refusal::HeadTooLarge || r == Refusal::TargetTooLong || r == Refusal::TrailerTooLarge ||
         r == Refusal::BadRequestLine || r == Refusal::BadChunkSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = feed(input, [] { return size_t{0}; });
  // Split points from a generator seeded by the input, so that a crash reproduces.
  uint64_t state = std::hash<std::string_view>{}(input);
  auto rand = [&] {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  Outcome split = feed(input, [&] { return static_cast<size_t>(rand() % 24 + 1); });
  Outcome bytes = feed(input, [] { return size_t{1}; });
  for (const Outcome* o : {&split, &bytes}) {
    // The same requests in the same order. The limits are checked when a read ends, so a
    // refusal may be found at a different point; requests past it may then go unread.
    bool limited = limitReason(whole.refusal) || limitReason(o->refusal);
    size_t common = std::min(whole.requests.size(), o->requests.size());
    for (size_t i = 0; i < common; ++i) check(whole.requests[i] == o->requests[i]);
    if (!limited) {
      check(whole.requests.size() == o->requests.size());
      check(whole.refusal == o->refusal);
      check((whole.last == RequestParser::Status::Error) == (o->last == RequestParser::Status::Error));
    }
  }
  return 0;
}
