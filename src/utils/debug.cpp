/*
 * Takes a snapshot of the process and renders it as an HTML status page through a small built-in
 * template engine. CollectSystemStats reads the thread and memory figures; the caller adds the
 * component figures before passing the snapshot to DebugStatsPage. From there parseTemplate cuts
 * the template text into nodes, templateData flattens the snapshot into a map with dotted keys,
 * and executeTemplate joins the nodes with the map's values. The names in kStatsTemplate and the
 * keys in templateData therefore have to agree. No state is kept between calls.
 */
#include "utils/debug.h"

#include <fmt/format.h>
#include <malloc.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <cctype>
#include <variant>

#include "common/error.h"
#include "common/result.h"
#include "common/text.h"
#include "utils/error_pages.h"

// Sanitizer builds replace malloc, and mallinfo2 then reports nothing; ask their allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMIRE_SANITIZER_ALLOCATOR 1
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace utils {

namespace {

// ---- process figures ----

// The kB figures and the thread count from /proc/self/status.
struct ProcStatus {
  uint64_t rssBytes = 0;
  uint64_t peakRssBytes = 0;
  int threads = 0;
};

// Figures stay 0 when the file cannot be opened or a line is missing, so the caller gets zeros
// rather than an error.
ProcStatus readProcStatus() {
  ProcStatus ps;
  std::ifstream in("/proc/self/status");
  std::string line;
  // For "VmRSS: 5120 kB" the conversion starts at the 5 and stops at the space, giving 5120; the
  // loop multiplies by 1024 and stores 5242880 bytes.
  auto number = [](const std::string& l) -> uint64_t {
    size_t i = l.find_first_of("0123456789");
    return i == std::string::npos ? 0 : std::stoull(l.substr(i));
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) ps.rssBytes = number(line) * 1024;
    else if (line.rfind("VmHWM:", 0) == 0) ps.peakRssBytes = number(line) * 1024;
    else if (line.rfind("Threads:", 0) == 0) ps.threads = static_cast<int>(number(line));
  }
  return ps;
}

uint64_t heapInUse() {
#ifdef QUILLMIRE_SANITIZER_ALLOCATOR
  return static_cast<uint64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // mallinfo2 counts blocks served by mmap apart from those in the arenas, so large allocations
  // would be missing without hblkhd.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
}

std::string runtimeVersion() {
  // __cplusplus is 202002 for C++20: divided by 100 it is 2020, and the remainder by 100 is 20.
  return fmt::format("g++ {} (C++{})", __VERSION__, (__cplusplus / 100) % 100);
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills the local tm, where localtime would share one static buffer between threads.
  // The result is in the process's local time zone.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---- a small template renderer ----
//
// The page is a template so its layout reads as HTML. Actions are {{.Field}} and
// {{ByteCount .Field}}; every inserted value is HTML-escaped.

using TemplateValue = std::variant<std::string, int64_t, uint64_t, bool>;
using TemplateData = std::unordered_map<std::string, TemplateValue>;

struct Node {
  enum class Kind { Text, Field, ByteCount } kind;
  std::string text;  // literal text, or the field name without its leading dot
  int line = 1;
};

constexpr std::string_view kTemplateName = "debug";

// Walks the source from one "{{" to the next: "a{{.X}}b" gives Text a, Field X, Text b. The first
// malformed action ends the parse with an error that carries its line. Field names are not checked
// against the data here; that happens in executeTemplate.
Result<std::vector<Node>> parseTemplate(std::string_view src) {
  std::vector<Node> nodes;
  int line = 1;
  size_t pos = 0;
  auto countLines = [&](std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line;
  };
  while (pos < src.size()) {
    size_t open = src.find("{{", pos);
    std::string_view literal = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // The node is stored before its newlines are counted, so it carries its first line and the
    // action after it gets the right one. Two adjacent actions leave an empty literal, which is
    // dropped.
    if (!literal.empty()) nodes.push_back({Node::Kind::Text, std::string(literal), line});
    countLines(literal);
    if (open == std::string_view::npos) break;
    size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos)
      return errors::format("template: {}:{}: unclosed action", kTemplateName, line);
    std::string_view action = src.substr(open + 2, close - open - 2);
    // Saved before counting, because an action may itself span lines and errors should name the
    // one it opens on.
    int actionLine = line;
    countLines(action);
    pos = close + 2;

    std::vector<std::string_view> words;
    // Splits on whitespace, so "{{ ByteCount .X }}" and "{{ByteCount .X}}" give the same two
    // words. The casts matter: isspace is undefined for negative char values, which non-ASCII
    // bytes can be.
    for (size_t i = 0; i < action.size();) {
      while (i < action.size() && std::isspace(static_cast<unsigned char>(action[i]))) ++i;
      size_t start = i;
      while (i < action.size() && !std::isspace(static_cast<unsigned char>(action[i]))) ++i;
      if (i > start) words.push_back(action.substr(start, i - start));
    }
    if (words.empty())
      return errors::format("template: {}:{}: missing value for command", kTemplateName, actionLine);
    auto fieldName = [](std::string_view w) -> std::optional<std::string> {
      // A lone dot names no field and is refused. Only the first dot goes, so ".Memory.Alloc"
      // becomes the single flat key "Memory.Alloc".
      if (w.size() < 2 || w.front() != '.') return std::nullopt;
      return std::string(w.substr(1));
    };
    if (words.size() == 1) {
      auto f = fieldName(words[0]);
      if (!f) {
        if (words[0] == "ByteCount")
          return errors::format("template: {}:{}: wrong number of args for ByteCount: want 1 got 0",
                                kTemplateName, actionLine);
        return errors::format("template: {}:{}: function {} not defined", kTemplateName, actionLine,
                              text::quote(words[0]));
      }
      nodes.push_back({Node::Kind::Field, std::move(*f), actionLine});
      continue;
    }
    if (words[0] != "ByteCount")
      return errors::format("template: {}:{}: function {} not defined", kTemplateName, actionLine,
                            text::quote(words[0]));
    if (words.size() != 2)
      return errors::format("template: {}:{}: wrong number of args for ByteCount: want 1 got {}",
                            kTemplateName, actionLine, words.size() - 1);
    auto f = fieldName(words[1]);
    if (!f)
      return errors::format("template: {}:{}: bad argument {} for ByteCount", kTemplateName, actionLine,
                            text::quote(words[1]));
    nodes.push_back({Node::Kind::ByteCount, std::move(*f), actionLine});
  }
  return nodes;
}

std::string valueText(const TemplateValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return std::to_string(x);
      },
      v);
}

std::string byteCountOf(const TemplateValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return ByteCount(HostValue(x));
        else return ByteCount(x);
      },
      v);
}

// Appends to out as it goes, so after an unknown field out holds part of a page;
// renderStatsTemplate then returns the error text instead.
Error executeTemplate(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Text) {
      out += n.text;
      continue;
    }
    auto it = data.find(n.text);
    if (it == data.end())
      return errors::format("template: {}:{}: can't evaluate field {}", kTemplateName, n.line, n.text);
    // Escaping happens after formatting, in one place, so a directory name containing < or & shows
    // up as plain text.
    appendEscapedHTML(out, n.kind == Node::Kind::Field ? valueText(it->second) : byteCountOf(it->second));
  }
  return {};
}

// Every name used in the template needs an entry here, without the leading dot; one missing entry
// replaces the whole page with an error text.
TemplateData templateData(const SystemStats& s) {
  TemplateData d;
  d["Timestamp"] = formatTimestamp(s.Timestamp);
  d["Version"] = s.Version;
  d["RuntimeVersion"] = s.RuntimeVersion;
  d["ActiveTasks"] = static_cast<int64_t>(s.ActiveTasks);
  d["Memory.Alloc"] = s.Memory.Alloc;
  d["Memory.TotalAlloc"] = s.Memory.TotalAlloc;
  d["Memory.Sys"] = s.Memory.Sys;
  // A uint32_t fits both 64-bit alternatives of the variant, and without the cast the assignment
  // would be ambiguous.
  d["Memory.NumGC"] = static_cast<uint64_t>(s.Memory.NumGC);
  // All six keys get a value even when the caller filled in none, since executeTemplate treats a
  // missing key as an error.
  for (const char* key : {"entries", "bytes", "max_bytes", "gets", "sets", "misses"}) {
    auto it = s.Components.SessionStats.find(key);
    d[std::string("Sessions.") + key] = it == s.Components.SessionStats.end() ? uint64_t{0} : it->second;
  }
  d["Components.RouteCount"] = static_cast<int64_t>(s.Components.RouteCount);
  d["Components.BytecodeBytes"] = s.Components.BytecodeBytes;
  d["Components.ModuleCount"] = static_cast<int64_t>(s.Components.ModuleCount);
  d["Config.Port"] = s.Config.Port;
  d["Config.PoolSize"] = s.Config.PoolSize;
  d["Config.Debug"] = s.Config.Debug;
  d["Config.HTTPLogging"] = s.Config.HTTPLogging;
  d["Config.RoutesDir"] = s.Config.RoutesDir;
  d["Config.StaticDir"] = s.Config.StaticDir;
  d["Config.OverrideDir"] = s.Config.OverrideDir;
  std::string libs;
  for (const std::string& dir : s.Config.LibDirs) {
    libs += dir;
    libs += ", ";
  }
  d["Config.LibDirs"] = std::move(libs);
  return d;
}

// A single brace, as in the CSS, is plain text; only a doubled opening brace starts an action. The
// raw string ends at the first closing parenthesis followed by a double quote, so the page cannot
// contain that pair.
constexpr std::string_view kStatsTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Quillmire</title>
<style>
body { font-family: sans-serif; max-width: 900px; margin: 0 auto; padding: 1rem; background: #333; color: #fff; }
h1 { padding: 1rem; background: #4F5B93; box-shadow: 0 2px 6px rgba(0, 0, 0, 0.3); }
.card { background: #F2F2F2; color: #333; border-radius: 4px; box-shadow: 0 2px 6px rgba(0, 0, 0, 0.3); margin-bottom: 1rem; overflow: hidden; }
table { width: 100%; border-collapse: collapse; }
th { width: 1%; white-space: nowrap; border-right: 1px solid rgba(0, 0, 0, 0.1); }
th, td { text-align: left; padding: 0.75rem 0.5rem; border-bottom: 1px solid #ddd; }
tr:last-child th, tr:last-child td { border-bottom: none; }
tr:nth-child(even) { background: rgba(0, 0, 0, 0.1); }
.timestamp { color: #999; font-size: 0.9em; margin-bottom: 1rem; }
.section { margin-bottom: 30px; }
</style>
</head>
<body>
<h1>Quillmire</h1>
<div class="timestamp">Generated at: {{.Timestamp}}</div>
<div class="section">
<h2>Server</h2>
<div class="card"><table>
<tr><th>Version</th><td>{{.Version}}</td></tr>
</table></div>
</div>
<div class="section">
<h2>System</h2>
<div class="card"><table>
<tr><th>Runtime Version</th><td>{{.RuntimeVersion}}</td></tr>
<tr><th>Active Tasks</th><td>{{.ActiveTasks}}</td></tr>
</table></div>
</div>
<div class="section">
<h2>Memory</h2>
<div class="card"><table>
<tr><th>Allocated</th><td>{{ByteCount .Memory.Alloc}}</td></tr>
<tr><th>Total Allocated</th><td>{{ByteCount .Memory.TotalAlloc}}</td></tr>
<tr><th>System Memory</th><td>{{ByteCount .Memory.Sys}}</td></tr>
<tr><th>GC Cycles</th><td>{{.Memory.NumGC}}</td></tr>
</table></div>
</div>
<div class="section">
<h2>Sessions</h2>
<div class="card"><table>
<tr><th>Active Sessions</th><td>{{.Sessions.entries}}</td></tr>
<tr><th>Cache Size</th><td>{{ByteCount .Sessions.bytes}}</td></tr>
<tr><th>Max Cache Size</th><td>{{ByteCount .Sessions.max_bytes}}</td></tr>
<tr><th>Cache Gets</th><td>{{.Sessions.gets}}</td></tr>
<tr><th>Cache Sets</th><td>{{.Sessions.sets}}</td></tr>
<tr><th>Cache Misses</th><td>{{.Sessions.misses}}</td></tr>
</table></div>
</div>
<div class="section">
<h2>LuaRunner</h2>
<div class="card"><table>
<tr><th>Interpreter</th><td>LuaJIT 2.1 (Lua 5.1)</td></tr>
<tr><th>Active Routes</th><td>{{.Components.RouteCount}}</td></tr>
<tr><th>Bytecode Size</th><td>{{ByteCount .Components.BytecodeBytes}}</td></tr>
<tr><th>Loaded Modules</th><td>{{.Components.ModuleCount}}</td></tr>
<tr><th>State Pool Size</th><td>{{.Config.PoolSize}}</td></tr>
</table></div>
</div>
<div class="section">
<h2>Config</h2>
<div class="card"><table>
<tr><th>Port</th><td>{{.Config.Port}}</td></tr>
<tr><th>Pool Size</th><td>{{.Config.PoolSize}}</td></tr>
<tr><th>Debug Mode</th><td>{{.Config.Debug}}</td></tr>
<tr><th>HTTP Logging</th><td>{{.Config.HTTPLogging}}</td></tr>
<tr><th>Directories</th><td>Routes: {{.Config.RoutesDir}}<br>
Static: {{.Config.StaticDir}}<br>
Override: {{.Config.OverrideDir}}<br>
Libs: {{.Config.LibDirs}}</td></tr>
</table></div>
</div>
</body>
</html>
)";

}  // namespace

SystemStats CollectSystemStats(const StatsConfig& config) {
  SystemStats s;
  s.Timestamp = std::chrono::system_clock::now();
  s.RuntimeVersion = runtimeVersion();
  ProcStatus ps = readProcStatus();
  // The process has at least the calling thread, so a failed read of the status file shows as 1,
  // not 0.
  s.ActiveTasks = ps.threads < 1 ? 1 : ps.threads;
  s.Memory.Alloc = heapInUse();
  s.Memory.Sys = ps.rssBytes;
  s.Memory.TotalAlloc = ps.peakRssBytes;
  s.Memory.NumGC = 0;
  s.Version = "1.0";
  s.Config = config;
  return s;
}

// The loop raises the unit until less than 1024 of it is left. For 1536, n is 1, the loop makes no
// pass and 1536/1024 gives "1.5 KB". For 1048576, n is 1024, one pass makes div 1048576 and exp 1,
// giving "1.0 MB".
std::string ByteCount(uint64_t v) {
  constexpr uint64_t unit = 1024;
  if (v < unit) return fmt::format("{} B", v);
  uint64_t div = unit;
  int exp = 0;
  for (uint64_t n = v / unit; n >= unit; n /= unit) {
    div *= unit;
    ++exp;
  }
  // The largest uint64_t stops at exp 5 with div 2^60, so the index stays inside the six letters.
  // Rounding can show a full unit: 1048575 prints as "1024.0 KB".
  return fmt::format("{:.1f} {}B", static_cast<double>(v) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string ByteCount(const HostValue& v) {
  if (const int64_t* i = v.getIf<int64_t>()) return ByteCount(static_cast<uint64_t>(*i));
  return fmt::format("{}: {}", text::typeName(v), v);
}

namespace detail {

std::string renderStatsTemplate(std::string_view templateText, const SystemStats& stats) {
  auto nodes = parseTemplate(templateText);
  // Both failures come back as the page text, so the caller gets a string either way and has no
  // error to check.
  if (!nodes.ok()) return fmt::format("Error parsing template: {}", nodes.error());
  std::string out;
  out.reserve(templateText.size() + 1024);
  if (Error err = executeTemplate(*nodes, templateData(stats), out))
    return fmt::format("Error executing template: {}", err);
  return out;
}

}  // namespace detail

std::string DebugStatsPage(const SystemStats& stats) {
  return detail::renderStatsTemplate(kStatsTemplate, stats);
}

}  // namespace utils
