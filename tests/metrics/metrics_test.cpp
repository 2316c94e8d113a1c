// The metrics page: the text exposition format, and figures that follow what was counted.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Parses a page by the format's rules: every line is a comment (# HELP / # TYPE name ...) or a
// sample `name{label="value",...} number`; each name's TYPE comes before its samples and once.
// Returns the samples by their full name with labels, or fails the test.
std::map<std::string, double> parsePage(const std::string& page) {
  // Keys are the sample name plus its label block exactly as printed, so a lookup must use the
  // same label order and the same escapes as the page.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  // Three capture groups are read below: 1 is the name, 2 the whole label block with its braces
  // (empty when there are no labels), and 5 the value. Groups 3 and 4 are nested inside the label
  // block, so adding or removing parentheses there shifts the index of the value.
  static const std::regex sample(R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? (-?[0-9.e+]+|\+Inf|-Inf|NaN)$)re");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*$)");
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(types.count(m[1]), 0u) << "second TYPE for " << m[1];
      types[m[1]] = m[2];
    } else if (std::regex_match(line, m, help)) {
    } else if (std::regex_match(line, m, sample)) {
      std::string name = m[1];
      std::string family = name;
      // The parts of a histogram are announced under the base name, so name_bucket, name_sum and
      // name_count have to be traced back to name. The suffix is cut off only when the shorter
      // name has a TYPE line; a plain counter whose own name happens to end in _count keeps it.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (family.ends_with(suffix) && types.count(family.substr(0, family.size() - std::strlen(suffix)))) {
          family = family.substr(0, family.size() - std::strlen(suffix));
        }
      }
      EXPECT_EQ(types.count(family), 1u) << "sample before its TYPE: " << line;
      samples[name + m[2].str()] = std::stod(m[5].str() == "+Inf" ? "inf" : m[5].str());
    } else {
      ADD_FAILURE() << "not a valid line: " << line;
    }
  }
  return samples;
}

// Each of the four threads records 10 requests with 404 (i = 0, 10, ... 90), 90 with 200 and one
// with 304, which gives 40, 360 and 4 in total. The threads are joined before rendering, so the
// totals are final.
TEST(Metrics, RequestsAreCountedByRouteAndClassFromEveryThread) {
  metrics::Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) r.ObserveRequest("/users/[id]", i % 10 == 0 ? 404 : 200, 0.002);
      r.ObserveRequest("static", 304, 0.0001);
    });
  }
  for (auto& th : threads) th.join();
  // Status 1000 belongs to no class from 1xx to 5xx and is counted as "other". The quote and the
  // newline in the route must come out escaped, or the sample would break into two invalid lines.
  r.ObserveRequest("odd \"route\"\n", 1000, 20);
  auto s = parsePage(r.Render());
  EXPECT_EQ(s[R"(quillmire_http_requests_total{route="/users/[id]",code="2xx"})"], 360);
  EXPECT_EQ(s[R"(quillmire_http_requests_total{route="/users/[id]",code="4xx"})"], 40);
  EXPECT_EQ(s[R"(quillmire_http_requests_total{route="static",code="3xx"})"], 4);
  EXPECT_EQ(s[R"(quillmire_http_requests_total{route="odd \"route\"\n",code="other"})"], 1);
  // Buckets are cumulative: 4 under 0.5 ms, 400 more under 2.5 ms, the slow one only in +Inf.
  EXPECT_EQ(s[R"(quillmire_http_request_duration_seconds_bucket{le="0.0005"})"], 4);
  EXPECT_EQ(s[R"(quillmire_http_request_duration_seconds_bucket{le="0.0025"})"], 404);
  EXPECT_EQ(s[R"(quillmire_http_request_duration_seconds_bucket{le="10"})"], 404);
  EXPECT_EQ(s[R"(quillmire_http_request_duration_seconds_bucket{le="+Inf"})"], 405);
  EXPECT_EQ(s["quillmire_http_request_duration_seconds_count"], 405);
  // The sum is 0.8 + 0.0004 + 20 = 20.8004 seconds; the tolerance allows for floating-point
  // rounding.
  EXPECT_NEAR(s["quillmire_http_request_duration_seconds_sum"], 400 * 0.002 + 4 * 0.0001 + 20, 1e-3);
}

TEST(Metrics, CountersAndReadersShowWithOneTypeLineEach) {
  metrics::Registry r;
  r.Describe("quillmire_lua_state_waits_total", "Executions that waited for a Lua state.");
  int inUse = 3;
  r.AddGauge("quillmire_lua_states", "Lua states in the pool.", [] { return 8.0; });
  // The reader holds a reference to inUse and is asked at render time, so setting it to 5 later
  // shows on the next page without another call to the registry.
  r.AddGauge("quillmire_lua_states_in_use", "Lua states running a script.", [&] { return double(inUse); });
  // Both names belong to one family and differ only in the label. They must share a single TYPE
  // line, because parsePage fails on a second one.
  r.AddCounterFunc("quillmire_session_store_operations_total{op=\"get\"}", "Session store calls.", [] { return 5.0; });
  r.AddCounterFunc("quillmire_session_store_operations_total{op=\"set\"}", "Session store calls.", [] { return 2.0; });
  auto s = parsePage(r.Render());
  EXPECT_EQ(s["quillmire_lua_state_waits_total"], 0);
  r.Add("quillmire_lua_state_waits_total", 2);
  inUse = 5;
  s = parsePage(r.Render());
  EXPECT_EQ(s["quillmire_lua_state_waits_total"], 2);
  EXPECT_EQ(s["quillmire_lua_states"], 8);
  EXPECT_EQ(s["quillmire_lua_states_in_use"], 5);
  EXPECT_EQ(s[R"(quillmire_session_store_operations_total{op="get"})"], 5);
  EXPECT_EQ(s[R"(quillmire_session_store_operations_total{op="set"})"], 2);
}

}  // namespace
