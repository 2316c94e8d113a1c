#pragma once
// Figures for a Prometheus scraper, in its text exposition format: requests by route and status
// class, a request-duration histogram, and gauges read when the page is rendered (Lua pool,
// connections, session store). Counting is per thread (no shared cache line on the request
// path); rendering sums the threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Upper bounds of the duration histogram's buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 14> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One answered request: route is the matched route's pattern ("/users/[id]"), or a fixed name
  // for what no route answered ("static", "not_found", ...), so the label set stays bounded.
  void ObserveRequest(std::string_view route, int status, double seconds);
  // Adds to a plain counter of that name (created on first use; names are fixed strings).
  void Add(std::string_view counter, uint64_t n = 1);

  // A value read at render time: name, help text, and the reader. Labels may be given as
  // `name{label="x"}`; samples of one name share its HELP and TYPE lines.
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  void AddCounterFunc(std::string name, std::string help, std::function<double()> read);
  // Help text of a plain counter; a described counter is shown (as 0) before its first Add.
  void Describe(std::string counter, std::string help);

  // The page, as the text exposition format 0.0.4 defines it.
  std::string Render() const;

 private:
  struct Shard;
  Shard& local();

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
  struct Func {
    std::string name, help, type;
    std::function<double()> read;
  };
  std::vector<Func> funcs_;
  std::vector<std::pair<std::string, std::string>> help_;
  const uint64_t id_;
};

// A label value escaped as the format wants: backslash, double quote and line feed.
std::string EscapeLabel(std::string_view v);

}  // namespace metrics
