/*
 * Builds each log line as text in the calling thread and hands it to emit, which alone takes the
 * lock for output. The on/off flags are atomics read without that lock, so a change made by
 * another thread may show only from a later line. Leveled lines pass through write, which also
 * ends the process for Fatal; access-log lines pass through Request.
 */
#include "utils/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "utils/color/color.h"

namespace logger {
namespace {

struct LevelInfo {
  const char* tag;
  color::ColorFunc color;
};
// Indexed by the integer value of LogLevel, so the order must match the enum: Warning is 2 and
// picks "W".
const LevelInfo levelTable[] = {
    {"D", color::Cyan}, {"I", color::Blue}, {"W", color::Yellow}, {"E", color::Red}, {"F", color::Magenta},
};

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a local struct; localtime would share one static buffer between logging
  // threads.
  localtime_r(&t, &tm);
  return timeText(tm.tm_hour, tm.tm_min);
}

}  // namespace

std::string timeText(int hour24, int minute) {
  // Hours 0 and 12 both give 0 here and become 12, so 0:30 is 12:30AM and 14:05 is 2:05PM.
  int h = hour24 % 12;
  if (h == 0) h = 12;
  return fmt::format("{}:{:02d}{}", h, minute, hour24 < 12 ? "AM" : "PM");
}

std::string requestDurationText(int64_t durationNs) {
  // Integer division drops the part below a microsecond and the unit is chosen from the result:
  // 999999 ns gives 999µs, 1500000 ns gives 1.5ms.
  int64_t micros = durationNs / 1000;
  if (micros < 1000) return fmt::format("{:.0f}\u00b5s", static_cast<double>(micros));
  if (micros >= 1000000) return fmt::format("{:.2f}s", static_cast<double>(durationNs) / 1e9);
  return fmt::format("{:.1f}ms", static_cast<double>(micros) / 1000.0);
}

Logger::Logger() : fd_(STDOUT_FILENO) {}

Logger& instance() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

void Logger::setOutput(int fd) {
  // Under the lock no line is split between two descriptors. The old one is not closed; it stays
  // the caller's.
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void Logger::setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::emit(const std::string& line, bool flush) {
  std::lock_guard lock(mu_);
  if (sink_) {
    // Runs with mu_ held, so a sink must not log or call setSink itself. The line includes its
    // newline.
    sink_(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line, so the rest is retried; an error other than EINTR
  // drops it.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (flush) {
    struct stat st;
    // Only regular files are synced, since fsync fails on pipes and terminals.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) fsync(fd_);
  }
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled.load(std::memory_order_relaxed)) {
    // Fatal exits even with logging disabled, because fatal() promises its callers never to
    // return.
    if (level == LogLevel::Fatal) std::_Exit(1);
    return;
  }
  if (level == LogLevel::Debug && !debug.load(std::memory_order_relaxed)) return;
  bool useColor = colors.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(message.size() + 32);
  if (timestamp.load(std::memory_order_relaxed)) {
    line.append(useColor ? color::Gray(nowText()) : nowText());
    line.push_back(' ');
  }
  int li = static_cast<int>(level);
  // A level outside the table is written without a tag.
  if (li >= 0 && li < static_cast<int>(std::size(levelTable))) {
    std::string tag = std::string("[") + levelTable[li].tag + "]";
    line.append(useColor ? levelTable[li].color(tag) : tag);
    line.push_back(' ');
  }
  line.append(message);
  line.push_back('\n');
  emit(line, level == LogLevel::Fatal);
  // _Exit skips destructors and exit handlers, so the line must be out before this.
  if (level == LogLevel::Fatal) std::_Exit(1);
}

void Logger::Request(int statusCode, std::string_view method, std::string_view path, int64_t durationNs) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  bool useColor = colors.load(std::memory_order_relaxed);
  auto paint = [&](color::ColorFunc f, std::string_view s) { return useColor ? f(s) : std::string(s); };
  color::ColorFunc statusColor = statusCode < 300   ? color::Green
                                 : statusCode < 400 ? color::Cyan
                                 : statusCode < 500 ? color::Yellow
                                                    : color::Red;
  std::string line;
  line.reserve(64 + path.size());
  if (timestamp.load(std::memory_order_relaxed)) {
    line.append(paint(color::Gray, nowText()));
    line.push_back(' ');
  }
  line.append(paint(color::Gray, std::string("[").append(method).append("]")));
  line.push_back(' ');
  line.append(paint(statusColor, std::to_string(statusCode)));
  line.push_back(' ');
  line.append(paint(color::Gray, path));
  line.push_back(' ');
  line.append(paint(color::Gray, requestDurationText(durationNs)));
  line.push_back('\n');
  emit(line, false);
}

}  // namespace logger
