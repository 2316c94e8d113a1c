// Broken or careless handlers, each in a site of its own served by the real binary: a fault
// costs the request that made it, never the process, the other requests or the other users.
#include "site_fixture.h"

namespace isolation {
namespace {

// value as a Lua string literal (a long bracket would turn \r\n into \n).
std::string luaString(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\' || c == '"') out.append(1, '\\').push_back(c);
    else out.push_back(c);
  }
  return out + "\"";
}

TEST_F(SiteTest, RoutesDirectoryAndItsParentsAreCreated0755EvenUnderUmaskZero) {
  launch("pool_size 1 } dirs { routes \"deep/er/routes\"", 0);
  for (const char* dir : {"deep", "deep/er", "deep/er/routes"}) {
    struct stat st {};
    ASSERT_EQ(::stat((site_ / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(SiteTest, EnvironmentValuesWithLineBreaksAndBackslashesSurviveARestartExactly) {
  const std::string value = "-----BEGIN KEY-----\\nnot a break\nsecond line\r\nC:\\dir\\\n";
  route("/set", "env_set('SECRET', " + luaString(value) + ") env_set('AFTER', 'x') return 'ok'");
  route("/get", "return (env_get('SECRET') or '<nil>') .. '|' .. tostring(env_get('AFTER'))");
  launch();
  ASSERT_EQ(body("/set"), "ok");
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(read("data/.env").find("\nsecond"), std::string::npos) << "a variable split over lines";
  launch();
  EXPECT_EQ(body("/get"), value + "|x");
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace isolation
