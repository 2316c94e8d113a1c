// The built quillmire binary in server mode on a small site: it serves routes and static files,
// finishes a running request when told to stop, and ends with a Fatal line when its port cannot
// be bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testhttp::freePort;

// SetUp writes the site but does not start the server, so a test can add routes or replace the
// config before it calls launch(). pid_ links the helpers: launch() sets it, waitExit() clears it
// once the process has been reaped, and TearDown kills whatever is left.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(site_ / "routes" / "hello");
    fs::create_directories(site_ / "routes" / "slow");
    fs::create_directories(site_ / "public");
    std::ofstream(site_ / "routes" / "hello" / "GET.lua") << "return 'hi from lua'";
    // The handler reports that it runs by creating "started", then spins until "release" exists or
    // about 20 s have passed. The limit keeps a failed test from leaving it in the loop for good.
    // Both names are relative and land in the site directory, because launch() changes into it.
    std::ofstream(site_ / "routes" / "slow" / "GET.lua")
        << "io.open('started', 'w'):close() local t = os.time() "
           "while os.time() - t < 20 do local f = io.open('release') if f then f:close() break end end "
           "return 'slow done'";
    std::ofstream(site_ / "public" / "a.txt") << "static text";
    port_ = freePort();
    std::ofstream(site_ / "config") << "server {\n  port " << port_ << "\n  http_logging true\n}\nrunner { pool_size 2 }\n";
  }
  void TearDown() override {
    // The check matters beyond tidiness: kill() with -1 would signal each process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Can be called again after waitExit() has seen the previous process end. A second call before
  // that would overwrite pid_ and lose track of the first child.
  void launch() {
    std::string log = (site_ / "out.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The config path given to the binary is relative, so the directory has to change before
      // exec.
      if (::chdir(site_.c_str()) != 0) _exit(127);
      // O_TRUNC gives each start an empty log, so a search after a second launch() cannot match
      // text of the first. Standard output and error share one descriptor's offset and so do not
      // overwrite each other.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(QUILLMIRE_BIN, QUILLMIRE_BIN, "-config", "config", static_cast<char*>(nullptr));
      // Reached when exec fails. _exit skips the exit handlers and stdio buffers that the child
      // copied from the test process; 127 is the shell's usual status for a command that could not
      // be run.
      _exit(127);
    }
  }
  // Reads the whole file again on each call, since the server may still be writing. A file that
  // does not exist yet gives an empty string.
  std::string log() {
    std::ifstream in(site_ / "out.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks at the whole log, so text written before the call counts too. Gives up after 1000 tries,
  // about 10 s.
  bool waitForLog(const std::string& needle) {
    for (int i = 0; i < 1000; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Ready means that a TCP connection is accepted; no request is sent. A server that has already
  // died is not noticed and costs the full wait of about 10 s.
  bool waitReady() {
    for (int i = 0; i < 1000; ++i) {
      testhttp::RawClient c;
      if (c.connect(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Exit status once the process ends, or -1.
  int waitExit() {
    // WNOHANG keeps the wait bounded at about 20 s. On a timeout pid_ stays set, so TearDown still
    // kills the process.
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped and its number may be reused, so TearDown must not signal it.
        pid_ = -1;
        // A death by signal is told apart in the way shells do it: SIGKILL is 9 and gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Has to stay above site_, whose initializer calls tmp_.path(); members are initialized in the
  // order of declaration.
  support::TempDir tmp_{"qm-bin"};
  fs::path site_ = tmp_.path();
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(BinaryTest, ServesRoutesAndStaticFilesAndFinishesARunningRequestOnShutdown) {
  launch();
  ASSERT_TRUE(waitReady()) << log();
  EXPECT_NE(log().find("Catch the swell at http://localhost:" + std::to_string(port_)), std::string::npos) << log();

  auto r = testhttp::fetch(port_, testhttp::get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi from lua");
  EXPECT_EQ(r->header("Server"), "Quillmire/1.0");
  auto s = testhttp::fetch(port_, testhttp::get("/public/a.txt"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "static text");
  // Also over IPv6 when the host has it: ":port" listens on both.
  testhttp::RawClient v6;
  if (v6.connect(port_, "::1")) {
    ASSERT_TRUE(v6.send(testhttp::get("/hello")));
    auto r6 = v6.read();
    ASSERT_TRUE(r6);
    EXPECT_EQ(r6->body, "hi from lua");
  }

  testhttp::RawClient slow;
  ASSERT_TRUE(slow.connect(port_));
  ASSERT_TRUE(slow.send(testhttp::get("/slow")));
  // The signal must find the handler running. Without this wait SIGTERM could arrive before the
  // request was picked up, and the test would not cover a running request.
  for (int i = 0; i < 1000 && !fs::exists(site_ / "started"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(site_ / "started"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The handler is released after the shutdown has begun. Creating "release" earlier could let the
  // request finish first, and the test would pass without the server having waited for it.
  ASSERT_TRUE(waitForLog("Shutting down..."));
  std::ofstream(site_ / "release") << "go";
  auto done = slow.read(20000);
  ASSERT_TRUE(done) << log();
  EXPECT_EQ(done->body, "slow done");
  EXPECT_EQ(waitExit(), 0) << log();
  std::string out = log();
  EXPECT_NE(out.find("Shutdown complete"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP server shutdown error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Server error"), std::string::npos) << out;
  EXPECT_NE(out.find("200 /hello"), std::string::npos) << out;  // access log is on
}

TEST_F(BinaryTest, PortThatCannotBeBoundEndsTheStartWithAFatalLine) {
  // Someone else listens on the port already (on every IPv4 interface, which the server's
  // dual-stack socket needs too).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port must be taken before launch(), otherwise the server could bind it first.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  launch();
  EXPECT_EQ(waitExit(), 1) << log();
  EXPECT_NE(log().find("[F] Failed to start server: listen tcp :" + std::to_string(port_) + ": bind: "),
            std::string::npos)
      << log();
  // The reason after "bind: " is looked for separately from the prefix that carries the port.
  EXPECT_NE(log().find("address already in use"), std::string::npos) << log();
  ::close(holder);

  // Out of range: the same end, before anything is served.
  std::ofstream(site_ / "config") << "server { port 70000 }\n";
  // waitExit() has reaped the first process and the log starts empty again, so the search for the
  // banner below covers this start alone. 70000 is above 65535, the highest TCP port.
  launch();
  EXPECT_EQ(waitExit(), 1) << log();
  EXPECT_NE(log().find("[F] Failed to start server: listen tcp :70000: invalid port"), std::string::npos) << log();
  EXPECT_EQ(log().find("Catch the swell"), std::string::npos) << log();
}

// Directories in parentheses do not show up in the URL: "(g)/m/GET.lua" answers /m. Their
// middleware runs before the handler, and its locals are visible there, yet positions must still
// be counted from the top of the user's own file.
TEST_F(BinaryTest, ErrorsNameTheUsersFileAndLineForHandlersAndMiddleware) {
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((site_ / "routes" / rel).parent_path());
    std::ofstream(site_ / "routes" / rel) << text;
  };
  put("e/GET.lua", "local x = 1\nerror('boom')\n");
  put("t/GET.lua", "error({code = 7})\n");
  put("(g)/middleware.lua", "local a = 1\nerror('mw fail')\n");
  put("(g)/m/GET.lua", "return 'never'\n");
  put("(g2)/middleware.lua", "local who = 'mw'\n\n");
  put("(g2)/h/GET.lua", "local a = who\n\nerror('late ' .. a)\n");
  put("(g2)/c/GET.lua", "if who then\n  local t = 1\n");
  // Replaces the config from SetUp completely. With debug on, the 500 page carries the message and
  // the stack trace that the cases look for.
  std::ofstream(site_ / "config") << "server { port " << port_ << " debug true }\nrunner { pool_size 1 }\n";
  launch();
  ASSERT_TRUE(waitReady()) << log();
  struct Case {
    const char* path;
    const char* message;  // as the log and the debug page give it
    const char* frame;    // the handler's frame in the trace; empty for a compile error
  } cases[] = {
      {"/e", "routes/e/GET.lua:2: boom", "routes/e/GET.lua:2: in main chunk"},
      {"/t", "routes/t/GET.lua:1: error value {code = 7}", "routes/t/GET.lua:1: in main chunk"},
      {"/m", "routes/(g)/middleware.lua:2: mw fail", "routes/(g)/middleware.lua:2: in main chunk"},
      {"/h", "routes/(g2)/h/GET.lua:3: late mw", "routes/(g2)/h/GET.lua:3: in main chunk"},
      {"/c", "routes/(g2)/c/GET.lua:3: 'end' expected (to close 'if' at line 1) near '<eof>'", ""},
  };
  for (const auto& c : cases) {
    auto r = testhttp::fetch(port_, testhttp::get(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 500) << c.path;
    std::string page = r->body;
    // The page escapes its text, so quotes and angle brackets are turned back before the
    // comparison with the plain messages. No replacement contains the entity it stands for, so the
    // inner loop ends.
    for (auto [from, to] : {std::pair<std::string, std::string>{"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
      for (size_t at; (at = page.find(from)) != std::string::npos;) page.replace(at, from.size(), to);
    }
    EXPECT_NE(page.find(c.message), std::string::npos) << c.path << "\n" << page;
    // A file that does not compile has not run, so there is no frame to expect.
    if (*c.frame) {
      EXPECT_NE(page.find(std::string("stack traceback:\n\t[C]: in function 'error'\n\t") + c.frame), std::string::npos)
          << c.path << "\n" << page;
    }
    EXPECT_NE(log().find(c.message), std::string::npos) << c.path;
  }
  const std::string out = log();
  // Names from the server's inner workings must not show up in the log for any of the five
  // failures, which is why the log is read after the last request.
  for (const char* internal : {"[Call(", "[LoadString]", "(code=", "sandbox.lua:", "script_func"}) {
    EXPECT_EQ(out.find(internal), std::string::npos) << internal << "\n" << out;
  }
  EXPECT_NE(out.find("[E] Route GET /c: routes/(g2)/c/GET.lua:3: 'end' expected"), std::string::npos) << out;
}

TEST_F(BinaryTest, EnvironmentChangesReachTheFileWithoutAShutdown) {
  fs::create_directories(site_ / "routes" / "count");
  std::ofstream(site_ / "routes" / "count" / "GET.lua")
      << "env_set('COUNT', (env_get('COUNT') or 0) + 1) env_set('NOTE', 'two words') return 'ok'";
  launch();
  ASSERT_TRUE(waitReady()) << log();
  // COUNT is unset at first, so the two requests store 1 and then 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(testhttp::fetch(port_, testhttp::get("/count")));
  const fs::path env = site_ / "data" / ".env";
  auto content = [&] {
    std::ifstream in(env);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  bool written = false;
  // The answer to a request does not promise that the file has been written, so it is polled for
  // about 2 s. The line break in the searched text makes sure that the value is exactly 2.
  for (int i = 0; i < 200 && !written; ++i) {
    written = content().find("COUNT=2\n") != std::string::npos;
    if (!written) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(written) << content();
  // A crash now loses nothing: the file already holds the store, with its usual form and mode.
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  // SIGKILL cannot be caught, so the process had no chance to write anything on its way out. What
  // the file holds now was there before.
  EXPECT_EQ(waitExit(), 128 + SIGKILL);
  // The whole file is compared: the value with a blank is quoted, the number is not.
  EXPECT_EQ(content(), "# env variables - generated automatically - you can edit this file\n\nCOUNT=2\nNOTE=\"two words\"\n");
  // Read and write for the owner and nothing for others, mode 0600.
  EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BinaryTest, NewModulesArePickedUpAndABrokenOneIsReportedOnceWhileTheOldServes) {
  fs::create_directories(site_ / "libs");
  fs::create_directories(site_ / "routes" / "m");
  // pcall turns a failing require into the body "missing" instead of an error page, so the test
  // can start before the module exists.
  std::ofstream(site_ / "routes" / "m" / "GET.lua")
      << "local ok, m = pcall(require, 'fresh') return ok and m.value or 'missing'";
  launch();
  ASSERT_TRUE(waitReady()) << log();
  // A lost connection becomes a body that matches none of the expected ones, so polling simply
  // goes on.
  auto body = [&] {
    auto r = testhttp::fetch(port_, testhttp::get("/m"));
    return r ? r->body : std::string("no answer");
  };
  auto waitForBody = [&](const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      if (body() == want) return true;
      std::this_thread::sleep_for(10ms);  // 3 s in all: more than a poll and the quiet period
    }
    return false;
  };
  EXPECT_EQ(body(), "missing");
  // A module added while the server runs: require finds the file, and from then on its edits
  // reach every state like those of the modules that were there at start.
  std::ofstream(site_ / "libs" / "fresh.lua") << "return { value = 'v1' }\n";
  EXPECT_TRUE(waitForBody("v1")) << log();
  std::this_thread::sleep_for(1500ms);  // the watcher's poll and quiet period
  std::ofstream(site_ / "libs" / "fresh.lua") << "return { value = 'v2' }\n";
  EXPECT_TRUE(waitForBody("v2")) << log();
  std::this_thread::sleep_for(1500ms);

  std::ofstream(site_ / "libs" / "fresh.lua") << "local t = {\n  value = 'v3'\n";
  ASSERT_TRUE(waitForLog("failed to reload")) << log();
  // Gives the second Lua state time to log its own failure, if it does. Without the pause the
  // check for a single line could pass too early.
  std::this_thread::sleep_for(200ms);
  const std::string out = log();
  // The engine shortens a long path to its end.
  const std::string line = "/libs/fresh.lua:3: '}' expected (to close '{' at line 1) near '<eof>'\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The first and the last occurrence are at the same place just when there is one.
  EXPECT_EQ(out.find("failed to reload"), out.rfind("failed to reload")) << "one line for both states:\n" << out;
  EXPECT_NE(out.find("[E] Module fresh failed to reload, keeping the previous version: "), std::string::npos) << out;
  // Several requests, since the pool holds two states and one request would show the module of one
  // of them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body(), "v2") << log();  // the previous version still serves
}

}  // namespace
