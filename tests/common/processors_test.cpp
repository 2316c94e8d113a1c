#include "common/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// The affinity mask belongs to the thread, so a thread of its own can narrow it freely.
TEST(ProcessorCount, FollowsTheAffinityMask) {
  int narrowed = 0, whole = 0;
  std::thread([&] {
    whole = sys::processorCount();
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    narrowed = sys::processorCount();
  }).join();
  EXPECT_EQ(narrowed, 1);
  EXPECT_GE(whole, 1);
}

}  // namespace
