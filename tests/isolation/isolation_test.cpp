// Broken or careless handlers, each in a site of its own served by the real binary: a fault
// costs the request that made it, never the process, the other requests or the other users.
#include "site_fixture.h"

namespace isolation {
namespace {

TEST_F(SiteTest, RoutesDirectoryAndItsParentsAreCreated0755EvenUnderUmaskZero) {
  launch("pool_size 1 } dirs { routes \"deep/er/routes\"", 0);
  for (const char* dir : {"deep", "deep/er", "deep/er/routes"}) {
    struct stat st {};
    ASSERT_EQ(::stat((site_ / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace isolation
