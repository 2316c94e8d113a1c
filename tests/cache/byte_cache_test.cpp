#include "cache/byte_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

TEST(ByteCache, SetGetDelAndStats) {
  cache::ByteCache c(1 << 20);
  EXPECT_FALSE(c.Get("a").has_value());
  c.Set("a", "one");
  c.Set("a", "uno");  // replaces, no double counting
  c.Set("b", std::string("\0x", 2));
  EXPECT_EQ(c.Get("a").value(), "uno");
  EXPECT_EQ(c.Get("b").value(), std::string("\0x", 2));
  EXPECT_TRUE(c.Has("a"));
  c.Del("a");
  EXPECT_FALSE(c.Has("a"));
  auto st = c.GetStats();
  EXPECT_EQ(st.entries, 1u);
  EXPECT_EQ(st.bytes, 1u + 2u + 4u);
  EXPECT_EQ(st.maxBytes, 1u << 20);
  EXPECT_EQ(st.sets, 3u);
  EXPECT_EQ(st.gets, 3u);
  EXPECT_EQ(st.misses, 1u);
}

TEST(ByteCache, EntryLimitIsKeyValueAndHeader) {
  cache::ByteCache c(1 << 20);
  std::string key = "k";
  c.Set(key, std::string(65535 - 4 - 1, 'x'));  // exactly at the limit
  EXPECT_TRUE(c.Has(key));
  c.Set("k2", std::string(65535 - 4 - 1, 'x'));  // one byte over
  EXPECT_FALSE(c.Has("k2"));
}

TEST(ByteCache, StaysWithinBoundAndEvictsOldest) {
  cache::ByteCache c(64 * 1024);
  std::string v(1000, 'v');
  for (int i = 0; i < 500; ++i) c.Set("key" + std::to_string(i), v);
  auto st = c.GetStats();
  EXPECT_LE(st.bytes, 64u * 1024);
  EXPECT_GT(st.entries, 0u);
  EXPECT_TRUE(c.Has("key499"));
  EXPECT_FALSE(c.Has("key0"));
}

TEST(ByteCache, AnOverwrittenEntryCountsAsNewAndKeepsItsSize) {
  // The same size, a smaller and a larger one that round to the same heap block, a smaller
  // block and a larger one.
  for (size_t size : {1010, 1003, 1014, 200, 3000}) {
    cache::ByteCache c(64 * 1024);
    const std::string v(1010, 'v');
    for (int i = 0; i < 40; ++i) c.Set("key" + std::to_string(i), v);
    const uint64_t bytesBefore = c.GetStats().bytes;
    c.Set("key0", std::string(size, 'n'));
    EXPECT_EQ(c.GetStats().bytes, bytesBefore - 1010 + size) << size;
    EXPECT_EQ(c.Get("key0").value(), std::string(size, 'n')) << size;
    // Enough more for the oldest to go: key0 was written last of those forty.
    for (int i = 40; i < 70; ++i) c.Set("key" + std::to_string(i), v);
    EXPECT_TRUE(c.Has("key0")) << size;
    EXPECT_FALSE(c.Has("key1")) << size;
    EXPECT_LE(c.GetStats().bytes, 64u * 1024) << size;
  }
}

TEST(ByteCache, ConcurrentUseKeepsCountsAndBound) {
  cache::ByteCache c(2 * 1024 * 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      std::string buf;
      for (int i = 0; i < 2000; ++i) {
        std::string k = std::to_string(t) + ":" + std::to_string(i % 300);
        c.Set(k, std::string(100 + i % 50, 'a' + t));
        if (c.Get(k, buf)) {
          EXPECT_EQ(buf[0], 'a' + t);
        }
        if (i % 7 == 0) c.Del(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto st = c.GetStats();
  EXPECT_EQ(st.sets, 16000u);
  EXPECT_EQ(st.gets, 16000u);
  EXPECT_LE(st.bytes, st.maxBytes);
}

// The maximum size bounds the heap the entries really take, not only their payload: a cache of
// many small entries (session IDs with short records) held about three times its budget when
// only key + value + header were counted.
TEST(ByteCache, HeapTakenStaysWithinTheMaximumSize) {
  const size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "no heap statistics from this allocator (sanitizer build)";
  constexpr size_t kMax = 4 << 20;
  auto c = std::make_unique<cache::ByteCache>(kMax);
  const std::string value(70, 'v');
  for (int i = 0; i < 300000; ++i) c->Set(fmt::format("{:021d}", i), value);
  const size_t grown = mallinfo2().uordblks - before;
  EXPECT_LE(grown, kMax + kMax / 10) << "entries held: " << c->GetStats().entries;
  EXPECT_GE(grown, kMax / 2);  // and the cache does use its budget
  c.reset();
  EXPECT_LT(mallinfo2().uordblks - before, kMax / 10);
}
