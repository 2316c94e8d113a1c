#pragma once
// The environment store: small typed settings that scripts keep across restarts. It lives in
// memory, is read once from <data dir>/.env at start, written through to the file shortly after
// every change (so a crash loses nothing a script stored) and once more at shutdown; scripts reach
// it through the host functions __env_get, __env_set and __env_get_all (and env.lua).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/host_value.h"

namespace luajit {
class State;
}

namespace lualibs {

class EnvManager {
 public:
  explicit EnvManager(std::string envPath);
  ~EnvManager();
  EnvManager(const EnvManager&) = delete;
  EnvManager& operator=(const EnvManager&) = delete;

  // How long after a change the file is written: changes in between go out in the same write.
  static constexpr std::chrono::milliseconds kWriteDelay{200};

  const std::string& path() const noexcept { return envPath; }

  // Reads the file into the store (replacing nothing that the file does not name). A missing
  // file is no error; bad lines are warned about and skipped. A read failure is returned after
  // the lines before it were stored.
  Error load();

  std::optional<HostValue> Get(std::string_view key) const;
  // Stores the value and has the file written within kWriteDelay (by a writer thread of the
  // store's own, started on the first change).
  void Set(std::string key, HostValue value);
  // A shallow copy of every variable.
  Map GetAll() const;
  // Pushes every variable as one table, without the copy. [.. table]
  Error PushAll(luajit::State& L) const;
  size_t size() const;
  // Writes every variable, keys in ascending byte order, to the file (mode 0600). The file is
  // replaced only once the new content was written completely.
  Error Save() const;
  // True when the variables differ from what the file held when loaded or last saved (also
  // when there is no file yet).
  bool Unsaved() const;
  // Ends the write-through (the writer thread stops; a change pending is not written).
  void StopWriting();

 private:
  std::string envPath;
  Map vars;
  mutable std::shared_mutex mu;
  // Renewed with every change of vars (under mu), for the per-thread copies PushAll keeps.
  std::atomic<uint64_t> version;
  mutable std::atomic<uint64_t> savedVersion{0};  // the version the file holds

  // Write-through: Set marks the store changed, the writer saves it a moment later.
  void scheduleSave();
  void writeLoop();
  std::mutex writeMu;  // changed, stopping, writer
  std::condition_variable writeCv;
  bool changed = false;
  bool stopping = false;
  std::thread writer;
  mutable std::mutex saveMu;  // one Save at a time: they share the temporary file
};

// The parsing and writing rules of the file, usable on their own.
namespace envfile {

// Lines without "=" are logged as warnings and skipped; later keys replace earlier ones. A line
// longer than kMaxLine bytes ends the parse with an error (the lines before it are kept).
inline constexpr size_t kMaxLine = 65536;
Error parse(std::string_view content, Map& out);
// The typed value of one raw value text (after trimming): quotes removed, then boolean,
// integer, double or string.
HostValue parseValue(std::string_view raw);
// The text written after "=" for a value, quoted when it holds blanks, quotes or backslashes.
std::string formatValue(const HostValue& v);
// True when a key written to the file reads back as the same key.
bool keyRoundTrips(std::string_view key);

}  // namespace envfile

// The process-wide store, or null before InitEnv (or after it failed).
std::shared_ptr<EnvManager> GetEnv();
// Creates the data directory, makes the store for <dataDir>/.env the process-wide one and loads
// it. Load problems are only logged.
Error InitEnv(const std::string& dataDir);
// Drops the process-wide store (tests).
void ResetEnv();

// Registers __env_get, __env_set and __env_get_all in the state, in that order.
Error RegisterEnvFunctions(luajit::State& L);

}  // namespace lualibs
