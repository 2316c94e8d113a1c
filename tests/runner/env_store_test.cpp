// The environment store: .env reading (quoting, typing, bad lines), writing (sorted, quoted,
// owner-only), and the process-wide instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "common/text.h"
#include "helpers.h"
#include "runner/lualibs/env.h"

using lualibs::EnvManager;
using testutil::LogCapture;
using testutil::TempDir;

namespace {

// For text expected to parse without error. The check doesn't stop the test, so the map comes back
// even if parse failed; bad lines are only logged and don't count as an error.
Map parseText(const std::string& text) {
  Map out;
  Error err = lualibs::envfile::parse(text, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

struct ValueCase {
  const char* raw;
  HostValue want;
  // GoogleTest finds this by argument lookup and uses it to describe a parameter. PrintToString
  // escapes quotes and control characters, which keeps the listing readable.
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << "raw " << testing::PrintToString(std::string(c.raw)); }
};

class EnvValueTyping : public ::testing::TestWithParam<ValueCase> {};

// The kind is compared on its own as well, so a whole number that comes back as a double fails
// with its type named in the message.
TEST_P(EnvValueTyping, GivesTypedValue) {
  const ValueCase& c = GetParam();
  HostValue got = lualibs::envfile::parseValue(c.raw);
  EXPECT_EQ(got.kind(), c.want.kind()) << c.raw << " -> " << text::typeName(got);
  EXPECT_EQ(got, c.want) << c.raw << " -> " << text::toText(got);
}

// Quotes come off before the type is decided, so "5" in quotes is still a number. Whole values
// become integers if they fit 64 bits, as 2.0 and 1e3 do; 1e400 overflows a double and stays text.
// A single quote character has no partner and is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvValueTyping,
    ::testing::Values(ValueCase{"1", HostValue(int64_t{1})}, ValueCase{"007", HostValue(int64_t{7})},
                      ValueCase{"-12", HostValue(int64_t{-12})}, ValueCase{"1.5", HostValue(1.5)},
                      ValueCase{"2.0", HostValue(int64_t{2})}, ValueCase{"1e3", HostValue(int64_t{1000})},
                      ValueCase{"2.5e-3", HostValue(0.0025)}, ValueCase{".5", HostValue(0.5)},
                      ValueCase{"1e20", HostValue(1e20)},  // whole but beyond 64 bits
                      ValueCase{"true", HostValue(true)}, ValueCase{"false", HostValue(false)},
                      ValueCase{"True", HostValue("True")}, ValueCase{"\"5\"", HostValue(int64_t{5})},
                      ValueCase{"'true'", HostValue(true)}, ValueCase{"\"two words\"", HostValue("two words")},
                      ValueCase{"'x'", HostValue("x")}, ValueCase{"\"\"", HostValue("")},
                      ValueCase{"\"", HostValue("\"")}, ValueCase{"'", HostValue("'")},
                      ValueCase{"\"a\\\"b\"", HostValue("a\"b")},
                      ValueCase{"'a\\'b'", HostValue("a\\'b")},  // apostrophes: nothing unescaped
                      ValueCase{"\"a\\nb\"", HostValue("a\nb")},      // the escapes the writer uses
                      ValueCase{"\"a\\\\nb\"", HostValue("a\\nb")},  // an escaped backslash
                      ValueCase{"\"C:\\dir\"", HostValue("C:\\dir")},   // other backslashes stay
                      ValueCase{"\" 5\"", HostValue(" 5")},       // a blank makes it text
                      ValueCase{"0x10", HostValue("0x10")}, ValueCase{"1e", HostValue("1e")},
                      ValueCase{"1e400", HostValue("1e400")}, ValueCase{"12abc", HostValue("12abc")},
                      ValueCase{"-", HostValue("-")}, ValueCase{"\"a\"b\"", HostValue("a\"b")}));

// Kept out of the table because NaN never equals itself and needs isnan instead of a comparison.
TEST(EnvValueTyping, InfinityAndNotANumberWords) {
  HostValue inf = lualibs::envfile::parseValue("+Inf");
  ASSERT_TRUE(inf.is<double>());
  EXPECT_TRUE(std::isinf(inf.get<double>()) && inf.get<double>() > 0);
  HostValue ninf = lualibs::envfile::parseValue("-infinity");
  ASSERT_TRUE(ninf.is<double>());
  EXPECT_TRUE(std::isinf(ninf.get<double>()) && ninf.get<double>() < 0);
  HostValue nan = lualibs::envfile::parseValue("NaN");
  ASSERT_TRUE(nan.is<double>());
  EXPECT_TRUE(std::isnan(nan.get<double>()));
}

TEST(EnvFileParse, MixedFileGivesTypedValuesAndWarnsAboutLineWithoutEquals) {
  // The capture must exist before parsing, since the warnings are issued while the lines are read.
  LogCapture log;
  Map m = parseText("# c\n\nA=1\nB = \"two words\"\nC='x'\nD=1.5\nE=true\nF=007\nG\n");
  // The size is checked before the lookups because operator[] on a map adds a missing key.
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m["A"], HostValue(int64_t{1}));
  EXPECT_EQ(m["B"], HostValue("two words"));
  EXPECT_EQ(m["C"], HostValue("x"));
  EXPECT_EQ(m["D"], HostValue(1.5));
  EXPECT_EQ(m["E"], HostValue(true));
  EXPECT_EQ(m["F"], HostValue(int64_t{7}));
  EXPECT_EQ(m.count("G"), 0u);
  // Comments and blank lines count towards the number: G is the ninth line although only six
  // variables precede it.
  EXPECT_EQ(log.count("Invalid .env line 9: G"), 1) << log.all();
  // The shorter prefix also counts one, so no other line was reported.
  EXPECT_EQ(log.count("Invalid .env line"), 1);
}

TEST(EnvFileParse, LineEndingsTrimmingAndRepeats) {
  LogCapture log;
  // CRLF endings, blanks around key and value, an empty key, a value holding "=", a repeated
  // key (the later wins), an indented comment and a last line without a line break.
  Map m = parseText("  K1 =  v1  \r\n=empty key\r\nURL=a=b=c\nK1=second\n   # note\n  bad line  \nLAST=9");
  EXPECT_EQ(m["K1"], HostValue("second"));
  EXPECT_EQ(m[""], HostValue("empty key"));
  // Only the first "=" separates key from value; the rest belong to the value.
  EXPECT_EQ(m["URL"], HostValue("a=b=c"));
  EXPECT_EQ(m["LAST"], HostValue(int64_t{9}));
  // K1 appears twice in the text but counts once, next to the empty key, URL and LAST.
  EXPECT_EQ(m.size(), 4u);
  // The warning shows the line with its surrounding blanks removed.
  EXPECT_TRUE(log.has("Invalid .env line 6: bad line")) << log.all();
}

// A line that is too long ends the parse, unlike a line without "=", which is skipped with a
// warning. A is already stored, B is dropped, and C is never reached.
TEST(EnvFileParse, OverlongLineStopsWithErrorKeepingEarlierLines) {
  std::string text = "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n";
  Map m;
  // Calls parse directly because parseText would fail the test on the error expected here.
  Error err = lualibs::envfile::parse(text, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("line 2"), std::string::npos) << err.text();
  EXPECT_EQ(m["A"], HostValue(int64_t{1}));
  EXPECT_EQ(m.count("B"), 0u);
  EXPECT_EQ(m.count("C"), 0u);
}

struct FormatCase {
  HostValue value;
  const char* want;
};

// Text is quoted only when it needs to be: blanks, quotes, backslashes or control characters.
// Inside quotes a backslash is doubled and a line break becomes \n, while a tab stays as it is. A
// double with a whole value loses its fraction, so 5.0 is written as 5.
TEST(EnvFileFormat, ValueTexts) {
  const FormatCase cases[] = {
      {HostValue(0.5), "0.5"},
      {HostValue(5.0), "5"},
      {HostValue(1e21), "1e+21"},
      {HostValue(1e-7), "1e-07"},
      {HostValue(123456789.0), "123456789"},
      {HostValue(int64_t{-42}), "-42"},
      {HostValue(true), "true"},
      {HostValue(false), "false"},
      {HostValue("plain"), "plain"},
      {HostValue("two words"), "\"two words\""},
      {HostValue("{\"a\":1}"), "\"{\\\"a\\\":1}\""},
      {HostValue("it's"), "\"it's\""},
      {HostValue("C:\\dir"), "\"C:\\\\dir\""},
      {HostValue("two\nlines"), "\"two\\nlines\""},
      {HostValue("tab\there"), "\"tab\there\""},
      {HostValue(""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lualibs::envfile::formatValue(c.value), c.want) << text::toText(c.value);
  }
}

// The hard part is telling a real line break from a backslash followed by n: the first is written
// as \n, the second as \\n. Text that looks like a number or a boolean is not in the list, because
// parseValue types the content of quotes too and would return "5" as an integer.
TEST(EnvFileFormat, WrittenValuesReadBackUnchanged) {
  const HostValue values[] = {HostValue("{\"a\":1}"),    HostValue("  padded  "), HostValue("a\\\"b"),
                              HostValue("ends with \\"), HostValue("'quoted'"),    HostValue("multi\nline\r\nvalue\n"),
                              HostValue("a\\nb \\\\r"), HostValue("\\\n\\"),    HostValue(0.1),
                              HostValue(-2.5e-9),          HostValue(int64_t{1} << 40), HostValue(false)};
  for (const HostValue& v : values) {
    std::string written = lualibs::envfile::formatValue(v);
    EXPECT_EQ(lualibs::envfile::parseValue(written), v) << written;
  }
}

TEST(EnvFileFormat, LineBreaksNeverSplitAVariable) {
  // A value with a line break must not turn into extra lines (or extra keys) in the file.
  std::string written = lualibs::envfile::formatValue(HostValue("x\nINJECTED=1\r"));
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  // Reading the written text back shows that the whole value stays with K and INJECTED never
  // becomes a key.
  Map m = parseText("K=" + written + "\n");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.count("INJECTED"), 0u);
}

// Gives each test an empty directory and a path in it; the file itself doesn't exist until a test
// writes it.
class EnvManagerFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path() const { return dir / ".env"; }
};

// A first start has no file yet, so load treats that as an empty store and not as a failure.
TEST_F(EnvManagerFile, MissingFileIsNoErrorAndEmpty) {
  EnvManager env(path());
  EXPECT_FALSE(env.load());
  EXPECT_EQ(env.size(), 0u);
}

TEST_F(EnvManagerFile, UnreadableFileIsAnOpenError) {
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);  // a directory where the file should be
  EnvManager env(path());
  Error err = env.load();
  // Reading a directory fails at read time rather than at open time.
  ASSERT_TRUE(err);
  ::rmdir(path().c_str());
  // The directory had to be removed first to free the name for a regular file.
  dir.write(".env", "A=1\n");
  ::chmod(path().c_str(), 0);
  // Root can open a file whatever its mode, so the open error can only be checked as another user.
  if (::geteuid() != 0) {
    Error openErr = EnvManager(path()).load();
    ASSERT_TRUE(openErr);
    EXPECT_EQ(openErr.text().rfind("failed to open .env file: ", 0), 0u) << openErr.text();
  }
}

// The keys are set out of order so that the sorted output is visible, and the comparison covers
// the complete file, which also shows that the nil N leaves no line.
TEST_F(EnvManagerFile, SaveWritesHeaderSortedKeysAndOwnerOnlyMode) {
  EnvManager env(path());
  env.Set("Z", HostValue(int64_t{1}));
  env.Set("A", HostValue(int64_t{1}));
  env.Set("M", HostValue("two words"));
  env.Set("N", HostValue());  // nil values are not written
  env.Set("B", HostValue(5.0));
  ASSERT_FALSE(env.Save());
  EXPECT_EQ(testutil::readFile(path()),
            "# env variables - generated automatically - you can edit this file\n\n"
            "A=1\nB=5\nM=\"two words\"\nZ=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file starts as 0644, so the final check shows that Save doesn't carry over the wider mode of
// the file it replaces.
TEST_F(EnvManagerFile, SaveReplacesAnExistingFileAndKeepsItOwnerOnly) {
  dir.write(".env", "OLD=1\n");
  ::chmod(path().c_str(), 0644);
  EnvManager env(path());
  // Loading first brings OLD into the manager, so that it is written out again along with NEW.
  ASSERT_FALSE(env.load());
  env.Set("NEW", HostValue("x"));
  ASSERT_FALSE(env.Save());
  std::string content = testutil::readFile(path());
  EXPECT_NE(content.find("NEW=x\n"), std::string::npos);
  EXPECT_NE(content.find("OLD=1\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may be left beside the real one after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// Renaming a new file onto the link's own path would replace the link and leave the target stale,
// so the link has to survive and the target has to hold the new content.
TEST_F(EnvManagerFile, SaveThroughASymlinkReplacesItsTarget) {
  dir.write("secrets/real.env", "A=1\n");
  ASSERT_EQ(::symlink((dir / "secrets/real.env").c_str(), path().c_str()), 0);
  EnvManager env(path());
  ASSERT_FALSE(env.load());
  env.Set("B", HostValue(int64_t{2}));
  ASSERT_FALSE(env.Save());
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  std::string content = testutil::readFile(dir / "secrets/real.env");
  EXPECT_NE(content.find("A=1\nB=2\n"), std::string::npos) << content;
}

// Types survive the file except that a whole double comes back as an integer: 5.0 is written as 5
// and read as int64_t 5. An empty key is legal in both directions.
TEST_F(EnvManagerFile, SaveAndLoadRoundTrip) {
  EnvManager env(path());
  env.Set("X", HostValue(5.0));  // scripts store numbers as doubles
  env.Set("JSON", HostValue("{\"a\":1}"));
  env.Set("F", HostValue(0.25));
  env.Set("T", HostValue(true));
  env.Set("", HostValue("empty key"));
  ASSERT_FALSE(env.Save());
  EXPECT_NE(testutil::readFile(path()).find("\nX=5\n"), std::string::npos);

  // A second manager on the same path has nothing in memory, so what it returns can only come from
  // the file.
  EnvManager again(path());
  ASSERT_FALSE(again.load());
  EXPECT_EQ(again.Get("X"), std::optional<HostValue>(HostValue(int64_t{5})));
  EXPECT_EQ(again.Get("JSON"), std::optional<HostValue>(HostValue("{\"a\":1}")));
  EXPECT_EQ(again.Get("F"), std::optional<HostValue>(HostValue(0.25)));
  EXPECT_EQ(again.Get("T"), std::optional<HostValue>(HostValue(true)));
  EXPECT_EQ(again.Get(""), std::optional<HostValue>(HostValue("empty key")));
  EXPECT_EQ(again.size(), 5u);
}

// Each bad key would read back as something else: a=b would split at its first "=" into key a, the
// line break would start a new line with EVIL, and #hidden would become a comment. Save leaves
// them out and still succeeds.
TEST_F(EnvManagerFile, KeysThatCannotBeWrittenAreSkippedWithAWarning) {
  LogCapture log;
  EnvManager env(path());
  env.Set("GOOD", HostValue(int64_t{1}));
  env.Set("a=b", HostValue(int64_t{2}));
  env.Set("x\nEVIL", HostValue(int64_t{3}));
  env.Set("#hidden", HostValue(int64_t{4}));
  ASSERT_FALSE(env.Save());
  EnvManager again(path());
  ASSERT_FALSE(again.load());
  Map all = again.GetAll();
  EXPECT_EQ(all.size(), 1u) << testutil::readFile(path());
  EXPECT_EQ(all["GOOD"], HostValue(int64_t{1}));
  EXPECT_EQ(log.count("Skipping .env variable"), 3) << log.all();
}

// Save doesn't create parent directories; InitEnv does that before the store is used.
TEST_F(EnvManagerFile, SaveIntoMissingDirectoryFailsAndReportsIt) {
  EnvManager env(dir / "missing/.env");
  env.Set("A", HostValue(int64_t{1}));
  Error err = env.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to create .env file: ", 0), 0u) << err.text();
}

TEST_F(EnvManagerFile, LoadKeepsLinesBeforeAnOverlongLine) {
  dir.write(".env", "A=1\nB=" + std::string(70000, 'y') + "\n");
  EnvManager env(path());
  // An error from load doesn't mean an empty store: the lines before the long one are kept, and
  // InitEnv relies on that to carry on with a warning.
  EXPECT_TRUE(env.load());
  EXPECT_EQ(env.Get("A"), std::optional<HostValue>(HostValue(int64_t{1})));
  EXPECT_FALSE(env.Get("B"));
}

// An empty path is rejected with its own message before the file system could give a less clear
// error.
TEST(EnvInit, EmptyDataDirectoryFails) {
  Error err = lualibs::InitEnv("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "data directory cannot be empty");
}

TEST(EnvInit, CreatesDirectoryLoadsFileAndLogs) {
  TempDir dir;
  {
    // Each block has its own capture, so the second one sees only the messages of the reload.
    LogCapture log;
    ASSERT_FALSE(lualibs::InitEnv(dir / "a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    // Only the owner's bits are compared; what group and others get is left open.
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    // The division binds tighter than the plus, so the path is joined first and then appended to
    // the message. This wording belongs to a start without a file; with a file the message gives
    // the number of variables, as below.
    EXPECT_TRUE(log.has("Environment initialized: " + dir / "a/b/.env")) << log.all();
    ASSERT_TRUE(lualibs::GetEnv());
    EXPECT_EQ(lualibs::GetEnv()->size(), 0u);
  }
  dir.write("a/b/.env", "K=v\nL=2\nbroken\n");
  {
    LogCapture log;
    ASSERT_FALSE(lualibs::InitEnv(dir / "a/b"));
    EXPECT_TRUE(log.has("Environment loaded: 2 vars from " + dir / "a/b/.env")) << log.all();
    // The broken line is reported but not counted among the two variables loaded.
    EXPECT_TRUE(log.has("Invalid .env line 3: broken"));
    EXPECT_EQ(lualibs::GetEnv()->Get("K"), std::optional<HostValue>(HostValue("v")));
  }
  // Drops the process-wide store, which would otherwise still point into this test's directory
  // after it is removed.
  lualibs::ResetEnv();
}

// Startup must not fail over a damaged file: InitEnv returns no error, logs the failure, and then
// reports the one variable read before the long line.
TEST(EnvInit, LoadFailureIsOnlyAWarning) {
  TempDir dir;
  dir.write("d/.env", "A=1\nB=" + std::string(70000, 'y') + "\n");
  LogCapture log;
  ASSERT_FALSE(lualibs::InitEnv(dir / "d"));
  EXPECT_TRUE(log.has("Failed to load .env file: ")) << log.all();
  EXPECT_TRUE(log.has("Environment loaded: 1 vars from")) << log.all();
  lualibs::ResetEnv();
}

// Here InitEnv does fail, since a regular file occupies the name and no directory can be made
// there.
TEST(EnvInit, DataPathThatIsAFileFails) {
  TempDir dir;
  dir.write("file", "x");
  Error err = lualibs::InitEnv(dir / "file");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to create data directory: ", 0), 0u) << err.text();
  lualibs::ResetEnv();
}

}  // namespace
