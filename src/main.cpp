// The entry point: command line, colour decision, banner, configuration, then script mode or
// server mode until SIGINT/SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/flag_set.h"
#include "common/file.h"
#include "app/quillmire.h"
#include "app/version.h"
#include "luajit/lua_error.h"
#include "notation/data.h"
#include "utils/color/color.h"
#include "utils/config/config.h"
#include "utils/logger/logger.h"

namespace {

// Writes straight to the descriptor so that the text keeps its place among the logger's lines,
// which bypass stdio as well.
void writeStdout(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void banner(bool scriptMode) {
  std::string text;
  if (scriptMode) {
    text = fmt::format("Quillmire {} << Script Mode >>", kVersion);
  } else {
    text = fmt::format(R"(
   ____        _ ____          _
  / __ \__  __(_) / /___ ___  (_)_______
 / / / / / / / / / / __ `__ \/ / ___/ _ \
/ /_/ / /_/ / / / / / / / / / / /  /  __/
\___\_\__,_/_/_/_/_/ /_/ /_/_/_/   \___/ {}

	)",
                       kVersion);
  }
  writeStdout(color::Blue(text) + "\n");
}

// Never fails: a missing, unreadable or unparsable file gives an empty document, so every
// setting takes its default.
notation::Data readConfig(const std::string& path) {
  Result<std::string> content = files::readFile(path);
  if (!content.ok()) {
    logger::error("Failed to open config file {}, using defaults", color::Yellow(path));
    return notation::NewData();
  }
  auto doc = notation::Load(*content);
  if (!doc) {
    logger::error("Failed to load config file {}, using defaults", color::Yellow(path));
    // Without the position a syntax error is hard to find; the fixed line above stays the one
    // Error line.
    logger::warning("Config file problem: {}", doc.error());
    return notation::NewData();
  }
  return std::move(doc).value();
}

std::string programName(const char* argv0) {
  std::string s = argv0 ? argv0 : "quillmire";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = "config";
  bool debugFlag = false;
  std::string scriptPath;
  int64_t portFlag = 0;
  bool versionFlag = false;
  app::FlagSet flags(programName(argc > 0 ? argv[0] : nullptr));
  flags.String("config", "Path to configuration file", &configPath);
  flags.Bool("debug", "Enable debug mode", &debugFlag);
  flags.String("script", "Path to Lua script to execute once", &scriptPath);
  flags.Int("port", "TCP port to listen on (overrides server.port)", &portFlag);
  flags.Bool("version", "Print the version and exit", &versionFlag);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error err = flags.Parse(args)) {
    if (err == app::ErrHelp) {
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", err.text().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (versionFlag) {
    std::fputs(fmt::format("Quillmire {}\n", kVersion).c_str(), stdout);
    return 0;
  }
  // print() in a script or handler goes through stdio while the logger writes to the
  // descriptor: line buffering keeps the two in order when the output is a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  color::colorsEnabled = color::DetectShellColors();
  bool scriptMode = !scriptPath.empty();

  // In server mode the signals are blocked before any thread exists, so every thread inherits
  // the mask and only the sigwait below ever sees them; later ones stay pending, i.e. ignored.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGQUIT);
  sigaddset(&stopSignals, SIGHUP);  // reload, not stop
  if (!scriptMode) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  banner(scriptMode);

  notation::Data document = readConfig(configPath);
  for (const std::string& key : config::UnknownKeys(document)) {
    logger::warning("Unknown config key {} is ignored", color::Yellow(key));
  }
  auto cfg = config::New(std::move(document));
  if (!cfg) logger::fatal("Invalid configuration: {}", cfg.error());
  if (flags.Seen("port")) cfg->Server.Port = portFlag;

  bool debug = debugFlag || cfg->Server.Debug;
  logger::instance().debug = debug;
  if (debug) logger::debug("Debug logging enabled");

  auto app = newQuillmire(std::move(cfg).value(), debug, scriptMode);
  if (!app) logger::fatal("Initialization failed: {}", app.error());
  Quillmire& q = **app;

  if (scriptMode) {
    // The arguments after the flags reach the script as `arg`, as the luajit command gives them.
    if (Error err = q.RunScript(scriptPath, flags.Args(), argc > 0 ? argv[0] : "quillmire")) {
      logger::fatal("Script execution failed: {}", luajit::UserErrorText(err, debug));
    }
    q.Shutdown();
  } else {
    // A port that cannot be bound ends the start here: serving nothing is no state to run in.
    if (Error err = q.Start()) logger::fatal("Failed to start server: {}", err);
    int sig = 0;
    for (;;) {
      if (sigwait(&stopSignals, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      logger::info("Reload signal received");
      q.Reload();
    }
    writeStdout("\n");
    logger::info("Shutdown signal received");
    q.Shutdown();
  }
  // Background tasks (watcher polling, timers) are not stopped and end with the process;
  // skipping static destructors keeps them from running against torn-down objects.
  std::fflush(nullptr);
  std::_Exit(0);
}
