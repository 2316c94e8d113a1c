/*
 * Checks files::readFile against real files in a temporary directory: contents come back byte for
 * byte, and a failure carries both a readable text and a files::PathError payload with the failed
 * step and its errno code.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

TEST(ReadFile, GivesTheWholeFileByteForByte) {
  support::TempDir dir("qm-file");
  std::string big(100000, 'x');
  // The step 997 is odd, so the 101 bytes it touches all get different values: 0, 229, 202 and so
  // on.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 256);
  big[5] = '\0';
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    Result<std::string> got = files::readFile(dir.write("f", content));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, content);
  }
}

TEST(ReadFile, FailuresNameTheStepThePathAndTheReason) {
  support::TempDir dir("qm-file");
  struct Case {
    std::string path;
    std::string text;
    const char* op;
    int code;
  } cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": No such file or directory", "open", ENOENT},
      {dir.path(), "read " + dir.path() + ": Is a directory", "read", EISDIR},
  };
  // On Linux a directory can be opened for reading and fails only at the read, so the two cases
  // stop at different steps.
  for (const Case& c : cases) {
    Result<std::string> got = files::readFile(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.text);
    const files::PathError* pe = errors::as<files::PathError>(got.error());
    ASSERT_NE(pe, nullptr) << c.path;
    EXPECT_STREQ(pe->op, c.op);
    EXPECT_EQ(pe->code, c.code);
  }
}

TEST(ReadFile, AnUnreadableFileFailsToOpen) {
  // Root bypasses the permission bits, so mode 0 below would not make the open fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  support::TempDir dir("qm-file");
  std::string p = dir.write("secret", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  Result<std::string> got = files::readFile(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + p + ": Permission denied");
}

}  // namespace
