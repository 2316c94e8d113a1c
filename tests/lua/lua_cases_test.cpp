// Runs the Lua case files of the script libraries (tests/lua/*_test.lua) in a state prepared as
// the server prepares its own: a runner with every core module and host library, its data and
// file directories in a temporary site. Each failing case is reported with its file, line,
// group and case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/lualibs/env.h"
#include "runner/runner.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = QUILLMIRE_SOURCE_DIR;

std::vector<std::string> caseFiles() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kSource + "/tests/lua")) {
    const std::string n = e.path().filename().string();
    // The suffix _test.lua is 9 characters long, so a file named just that is passed over and the
    // test name cut from the front of the file name below is never empty.
    if (n.size() > 9 && n.ends_with("_test.lua")) names.push_back(n);
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests the same from
  // run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Owns a fresh directory for as long as the object lives, so a run must finish with its files
// before the object goes out of scope.
class TempSite {
 public:
  TempSite() {
    std::string tmpl = (fs::temp_directory_path() / "qm-lua-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real path only after
    // this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempSite() {
    std::error_code ec;
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Escapes only backslashes and double quotes, which is enough for the paths and chunk names passed
// here; the text must hold no line break, as a quoted Lua string cannot span lines.
std::string luaQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// When error is set, count and failures keep their defaults, so callers check error first.
struct Outcome {
  std::string error;  // the run itself failed (a case file that does not load, say)
  int count = 0;
  std::vector<std::string> failures;
};

// Runs one case file (a path; its report names it as chunkName) in a fresh runner.
Outcome runCaseFile(const std::string& path, const std::string& chunkName) {
  Outcome out;
  TempSite site;
  fs::create_directories(site.path + "/data");
  fs::create_directories(site.path + "/fs");
  // InitEnv and ResetEnv take no runner: the environment store lives outside it. Once InitEnv has
  // succeeded, ResetEnv has to run before returning, also when the runner cannot be built, or the
  // next case file would start with this one's store.
  if (Error err = lualibs::InitEnv(site.path + "/data")) {
    out.error = err.text();
    return out;
  }
  Result<std::unique_ptr<runner::Runner>> r = runner::NewRunner(
      {runner::WithPoolSize(1), runner::WithDataDir(site.path + "/data"), runner::WithFsDir(site.path + "/fs"),
       runner::WithLibDirs({site.path + "/libs"})});
  if (!r.ok()) {
    lualibs::ResetEnv();
    out.error = r.error().text();
    return out;
  }
  const std::string wrapper = site.path + "/run_cases.lua";
  // The wrapper loads the harness first, then the case file, and only then calls H.run. The @
  // before a chunk name makes Lua report errors as file:line. The script returns the case count on
  // the first line and the failures after it. The stream is a temporary, so the file is flushed
  // and closed at the end of this statement, before the runner reads it.
  std::ofstream(wrapper) << "local function load(path, name)\n"
                            "  local f = assert(io.open(path, 'rb'))\n"
                            "  local src = f:read('*a')\n"
                            "  f:close()\n"
                            "  return assert(loadstring(src, '@' .. name))\n"
                            "end\n"
                            "QUILLMIRE_SOURCE_DIR = " << luaQuote(kSource) << "\n"
                            "local H = load("
                         << luaQuote(kSource + "/tests/lua/harness.lua") << ", 'tests/lua/harness.lua')()\n"
                         << "load(" << luaQuote(path) << ", " << luaQuote(chunkName) << ")()\n"
                         << "local n, failures = H.run(" << luaQuote(chunkName) << ")\n"
                         << "return n .. '\\n' .. table.concat(failures, '\\n')\n";
  Result<runner::ResponsePtr> resp = (*r)->RunScriptFile(wrapper);
  (*r)->Close();
  // Cleanup comes before the result is checked, so a failed run also leaves no environment behind.
  lualibs::ResetEnv();
  if (!resp.ok()) {
    out.error = resp.error().text();
    return out;
  }
  // getIf gives null when the body holds something other than a string.
  const std::string* body = (*resp)->Body.getIf<std::string>();
  if (!body) {
    out.error = "the case run returned no report";
    return out;
  }
  std::istringstream lines(*body);
  std::string line;
  std::getline(lines, line);
  // atoi turns a first line that is no number into 0, which EveryCasePasses then rejects as a file
  // without cases.
  out.count = std::atoi(line.c_str());
  // A failure message that spans several lines becomes several entries, with its blank lines
  // dropped.
  while (std::getline(lines, line)) {
    if (!line.empty()) out.failures.push_back(line);
  }
  return out;
}

class LuaCases : public ::testing::TestWithParam<std::string> {};

TEST_P(LuaCases, EveryCasePasses) {
  const std::string name = GetParam();
  Outcome o = runCaseFile(kSource + "/tests/lua/" + name, "tests/lua/" + name);
  ASSERT_EQ(o.error, "") << name << " did not run";
  // Without this check a file that registers nothing would pass, having no failures to report.
  EXPECT_GT(o.count, 0) << name << " holds no cases";
  for (const std::string& f : o.failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Files, LuaCases, ::testing::ValuesIn(caseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique. A file a-b_test.lua gives a_b, so it would
                           // clash with a_b_test.lua.
                           std::string n = info.param.substr(0, info.param.size() - 9);
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return n;
                         });

// The driver itself: a failing case names the file, the line of the failing check, the group and
// the case; a case file that does not load fails the run.
TEST(LuaCaseDriver, ReportsFileLineGroupAndCase) {
  TempSite dir;
  const std::string file = dir.path + "/sample_test.lua";
  std::ofstream(file) << "cases('addition', {\n"
                         "  {'one', 1, 1},\n"
                         "  {'two', 1, 3},\n"
                         "}, function(c)\n"
                         "  eq(c[2] + 0, c[3])\n"
                         "end)\n"
                         "test('raises inside a library', function()\n"
                         "  local t = nil\n"
                         "  return t.x\n"
                         "end)\n"
                         "test('exit ends only the handler', function()\n"
                         "  local body, response, exited = handle(function() http_redirect('/x') end)\n"
                         "  eq(exited, true)\n"
                         "  eq(response.headers.Location, '/x')\n"
                         "end)\n";
  Outcome o = runCaseFile(file, "sample_test.lua");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count, 4);
  ASSERT_EQ(o.failures.size(), 2u);
  EXPECT_EQ(o.failures[0], "sample_test.lua:5: addition [case 2 \"two\"]: expected 3, got 1");
  // Only the start is compared, since the rest is the Lua engine's own wording of the error.
  EXPECT_EQ(o.failures[1].rfind("sample_test.lua:9: raises inside a library [case 1 \"raises inside a library\"]:", 0), 0u)
      << o.failures[1];

  // Overwrites the sample with an unclosed call. loadstring returns nil and a message, the assert
  // in the wrapper raises it, and the failure arrives in error, not in failures.
  std::ofstream(file) << "cases('broken', {\n";
  EXPECT_NE(runCaseFile(file, "sample_test.lua").error, "");
}

}  // namespace
