// The LRU: recency order on Get and Put, eviction of the least recent entry, replacement, Clear.
#include "lru/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = lru::LRUCache<std::string, int>;

std::vector<std::string> present(Cache& c, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    if (c.Get(k).second) out.push_back(k);
  }
  return out;
}

TEST(LRUCache, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> touches;  // after putting a, b, c: "get x" or "put x"
    std::vector<std::string> kept;     // after putting d into a cache of three
  } cases[] = {
      {"insertion order", {}, {"b", "c", "d"}},
      {"a get refreshes", {"get a"}, {"a", "c", "d"}},
      {"a replacing put refreshes", {"put a"}, {"a", "c", "d"}},
      {"a miss changes nothing", {"get zz"}, {"b", "c", "d"}},
      {"the last touch wins", {"get a", "get b"}, {"a", "b", "d"}},
  };
  for (const auto& c : cases) {
    Cache cache(3);
    cache.Put("a", 1);
    cache.Put("b", 2);
    cache.Put("c", 3);
    for (const std::string& t : c.touches) {
      if (t.rfind("get ", 0) == 0) (void)cache.Get(t.substr(4));
      if (t.rfind("put ", 0) == 0) cache.Put(t.substr(4), 10);
    }
    cache.Put("d", 4);
    EXPECT_EQ(cache.Len(), 3u) << c.name;
    // Get refreshes too, so the order is read only once per cache.
    EXPECT_EQ(present(cache, {"a", "b", "c", "d"}), c.kept) << c.name;
  }
}

TEST(LRUCache, GetReturnsTheLatestValueAndClearEmpties) {
  Cache cache(2);
  EXPECT_FALSE(cache.Get("x").second);
  cache.Put("x", 1);
  cache.Put("x", 2);
  auto [v, found] = cache.Get("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(cache.Len(), 1u);
  cache.Clear();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_FALSE(cache.Get("x").second);
  // Still usable, with the same capacity.
  for (int i = 0; i < 5; i++) cache.Put(std::to_string(i), i);
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_TRUE(cache.Get("4").second);
  EXPECT_TRUE(cache.Get("3").second);
}

TEST(LRUCache, ConcurrentUseKeepsTheBound) {
  Cache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 20000; i++) {
        std::string k = std::to_string((i * 7 + t) % 200);
        if (i % 3 == 0) {
          cache.Put(k, i);
        } else if (auto [v, found] = cache.Get(k); found && *v < 0) {
          ADD_FAILURE() << "negative value";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Len(), 64u);
}

}  // namespace
