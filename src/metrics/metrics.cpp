/*
 * Counts requests, durations and named counters per thread and sums them on demand into the
 * Prometheus text format. Recording methods find the calling thread's shard through local() and
 * write only there, so recording threads share no counters with each other. Render() walks the
 * shards, adds them up and then calls the registered functions for values that are read rather
 * than counted. Shards belong to the registry and outlive their threads, so the counts of a
 * finished thread stay in the totals.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

namespace metrics {

namespace {

// Ids are not reused, unlike addresses: a thread's leftover entry for a destroyed registry can't
// match a new one built at the same place.
std::atomic<uint64_t> nextRegistryId{1};

// "2xx" for 204; statuses outside 100-599 count as "other".
int statusClass(int status) { return status >= 100 && status <= 599 ? status / 100 : 0; }
// Indexed by statusClass(), so the order is fixed: 404 gives 4 and "4xx", 700 gives 0 and "other".
constexpr std::array<const char*, 6> kClassNames = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

// NaN and infinities are handled first because converting them to int64_t is undefined. Whole
// values below 1e15 print as integers, so 5.0 becomes "5" while 0.25 stays "0.25".
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// The metric name of a sample written as `name{labels}`.
std::string_view baseName(std::string_view sample) { return sample.substr(0, sample.find('{')); }

}  // namespace

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// One thread's counts. Written only by its thread (relaxed atomics, so the renderer may read
// them at any time); the route table grows under the shard's own lock, which the renderer
// takes too.
struct Registry::Shard {
  // Held by unique_ptr in the map, so its address survives a rehash; the cached pointer below
  // depends on that, and on routes never being erased.
  struct Route {
    std::array<std::atomic<uint64_t>, 6> byClass{};
  };
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Route>> routes;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> counters;
  std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> buckets{};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sumMicros{0};
  // The last route looked up, so a thread serving one route repeatedly skips the hash.
  std::string lastRoute;
  Route* last = nullptr;
};

Registry::Registry() : id_(nextRegistryId.fetch_add(1)) {}
Registry::~Registry() = default;

// The search takes no lock because the list is thread-local; mu_ is needed only on a thread's
// first use of this registry, when its shard is added.
Registry::Shard& Registry::local() {
  // A thread's shard per registry, found by the registry's unique id (registries are few:
  // one per server, more in tests).
  thread_local std::vector<std::pair<uint64_t, Shard*>> mine;
  for (auto& [id, s] : mine) {
    if (id == id_) return *s;
  }
  auto shard = std::make_unique<Shard>();
  Shard* s = shard.get();
  {
    std::lock_guard lock(mu_);
    shards_.push_back(std::move(shard));
  }
  mine.emplace_back(id_, s);
  return *s;
}

void Registry::ObserveRequest(std::string_view route, int status, double seconds) {
  Shard& s = local();
  Shard::Route* r = s.last;
  // A repeat of the previous route skips the lock as well as the hash: only the owning thread
  // touches last and lastRoute.
  if (!r || s.lastRoute != route) {
    std::lock_guard lock(s.mu);
    auto it = s.routes.find(std::string(route));
    if (it == s.routes.end()) it = s.routes.emplace(std::string(route), std::make_unique<Shard::Route>()).first;
    r = it->second.get();
    s.last = r;
    s.lastRoute.assign(route);
  }
  r->byClass[static_cast<size_t>(statusClass(status))].fetch_add(1, std::memory_order_relaxed);
  // Bounds are inclusive: a duration equal to a bound counts in that bucket, and one above them
  // all lands in the extra last slot.
  size_t b = 0;
  while (b < kDurationBuckets.size() && seconds > kDurationBuckets[b]) ++b;
  s.buckets[b].fetch_add(1, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  // Kept as whole microseconds so that an integer add suffices: 0.25 s adds 250000. Negative
  // durations are raised to zero, since converting them to unsigned would be undefined.
  s.sumMicros.fetch_add(static_cast<uint64_t>(std::max(0.0, seconds) * 1e6), std::memory_order_relaxed);
}

// Adding 0 still creates the counter, which then renders with value 0.
void Registry::Add(std::string_view counter, uint64_t n) {
  Shard& s = local();
  std::lock_guard lock(s.mu);
  auto it = s.counters.find(std::string(counter));
  if (it == s.counters.end()) {
    it = s.counters.emplace(std::string(counter), std::make_unique<std::atomic<uint64_t>>(0)).first;
  }
  it->second->fetch_add(n, std::memory_order_relaxed);
}

// The function runs on whichever thread calls Render(), so it must be callable from there for as
// long as the registry is rendered. The name may carry labels, already escaped, as it is written
// out unchanged.
void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  funcs_.push_back({std::move(name), std::move(help), "gauge", std::move(read)});
}

void Registry::AddCounterFunc(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  funcs_.push_back({std::move(name), std::move(help), "counter", std::move(read)});
}

// If a counter is described twice, the first text is the one rendered.
void Registry::Describe(std::string counter, std::string help) {
  std::lock_guard lock(mu_);
  help_.emplace_back(std::move(counter), std::move(help));
}

std::string Registry::Render() const {
  std::map<std::string, std::array<uint64_t, 6>> routes;
  std::map<std::string, uint64_t> counters;
  std::array<uint64_t, kDurationBuckets.size() + 1> buckets{};
  uint64_t count = 0, sumMicros = 0;
  std::vector<Func> funcs;
  std::vector<std::pair<std::string, std::string>> help;
  {
    // Lock order is mu_, then a shard's mu. The recording methods release mu_ before taking a
    // shard's lock, so the two can't deadlock.
    std::lock_guard lock(mu_);
    // Copied so that the functions run after mu_ is released; one that calls back into this
    // registry doesn't block itself.
    funcs = funcs_;
    help = help_;
    for (const auto& s : shards_) {
      std::lock_guard slock(s->mu);
      for (const auto& [name, r] : s->routes) {
        auto& dst = routes[name];
        for (size_t i = 0; i < 6; ++i) dst[i] += r->byClass[i].load(std::memory_order_relaxed);
      }
      for (const auto& [name, c] : s->counters) counters[name] += c->load(std::memory_order_relaxed);
      for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += s->buckets[i].load(std::memory_order_relaxed);
      count += s->count.load(std::memory_order_relaxed);
      sumMicros += s->sumMicros.load(std::memory_order_relaxed);
    }
  }
  for (const auto& [name, h] : help) counters.emplace(name, 0);  // described counters show from the start
  std::string out;
  out += "# HELP quillmire_http_requests_total Requests answered, by route and status class.\n";
  out += "# TYPE quillmire_http_requests_total counter\n";
  for (const auto& [route, byClass] : routes) {
    for (size_t i = 0; i < 6; ++i) {
      if (byClass[i] == 0) continue;
      out += fmt::format("quillmire_http_requests_total{{route=\"{}\",code=\"{}\"}} {}\n", EscapeLabel(route),
                         kClassNames[i], byClass[i]);
    }
  }
  out += "# HELP quillmire_http_request_duration_seconds Time from a request's head to its response.\n";
  out += "# TYPE quillmire_http_request_duration_seconds histogram\n";
  // Shards hold separate counts per bucket, but the format wants running totals: 3, 2, 1 is
  // written as 3, 5, 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += buckets[i];
    out += fmt::format("quillmire_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", number(kDurationBuckets[i]),
                       cumulative);
  }
  cumulative += buckets.back();
  out += fmt::format("quillmire_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  out += fmt::format("quillmire_http_request_duration_seconds_sum {}\n", number(static_cast<double>(sumMicros) / 1e6));
  out += fmt::format("quillmire_http_request_duration_seconds_count {}\n", count);

  auto helpOf = [&](const std::string& name) -> std::string {
    for (const auto& [n, h] : help) {
      if (n == name) return h;
    }
    return "";
  };
  for (const auto& [name, value] : counters) {
    if (std::string h = helpOf(name); !h.empty()) out += fmt::format("# HELP {} {}\n", name, h);
    out += fmt::format("# TYPE {} counter\n{} {}\n", name, name, value);
  }
  // Function samples grouped by metric name, each name's HELP and TYPE once.
  std::vector<std::string_view> done;
  // Quadratic, but keeps registration order. The first sample of a name supplies HELP and TYPE for
  // its whole group, even when others were registered in between.
  for (size_t i = 0; i < funcs.size(); ++i) {
    const std::string_view base = baseName(funcs[i].name);
    if (std::find(done.begin(), done.end(), base) != done.end()) continue;
    done.push_back(base);
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", base, funcs[i].help, base, funcs[i].type);
    for (size_t j = i; j < funcs.size(); ++j) {
      if (baseName(funcs[j].name) == base) out += fmt::format("{} {}\n", funcs[j].name, number(funcs[j].read()));
    }
  }
  return out;
}

}  // namespace metrics
