#pragma once
// The process-wide logger: leveled lines and access-log lines on standard output. Each line is
// built outside the lock and written with one write, so concurrent lines never interleave.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace logger {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

class Logger {
 public:
  Logger();

  std::atomic<bool> enabled{true};
  std::atomic<bool> timestamp{true};
  std::atomic<bool> debug{false};
  std::atomic<bool> colors{true};

  // Writes one leveled line; Fatal ends the process with status 1 after the write.
  void write(LogLevel level, std::string_view message);
  // Writes one access-log line; duration in nanoseconds.
  void Request(int statusCode, std::string_view method, std::string_view path, int64_t durationNs);

  // Output goes to this descriptor (standard output by default).
  void setOutput(int fd);
  // Tests: every finished line goes to sink instead of the descriptor (null restores it).
  void setSink(std::function<void(std::string_view)> sink);

 private:
  void emit(const std::string& line, bool flush);
  std::mutex mu_;
  int fd_;
  std::function<void(std::string_view)> sink_;
};

Logger& instance();

// The time text of both kinds of line: 2:05PM, 12:30AM.
std::string timeText(int hour24, int minute);
// The access-log duration text: 999µs, 1.0ms, 1.00s.
std::string requestDurationText(int64_t durationNs);

inline bool debugOn() { return instance().debug.load(std::memory_order_relaxed); }

// log(level, message): the message verbatim.
inline void log(LogLevel level, std::string_view message) { instance().write(level, message); }

template <class... Args>
  requires(sizeof...(Args) > 0)
void log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (level == LogLevel::Debug && !debugOn()) return;
  instance().write(level, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugOn()) return;
  instance().write(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  instance().write(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  instance().write(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  instance().write(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  instance().write(LogLevel::Fatal, fmt::format(f, std::forward<Args>(args)...));
  __builtin_unreachable();
}

inline void Request(int statusCode, std::string_view method, std::string_view path, int64_t durationNs) {
  instance().Request(statusCode, method, path, durationNs);
}

}  // namespace logger
