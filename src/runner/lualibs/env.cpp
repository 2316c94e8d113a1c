// The environment store and its .env file format.
#include "runner/lualibs/env.h"

#include "common/file.h"
#include "common/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/generation.h"
#include "common/text.h"
#include "luajit/state.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace lualibs {

namespace {


std::string_view trim(std::string_view s) { return strings::trim(s, " \t\n\r\v\f"); }

using strings::iequals;

// Decimal or exponent notation, or the infinity / not-a-number words, with an optional sign.
// strtod alone would also take hexadecimal and leading blanks, which are not numbers here.
bool looksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, expDigits++;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

bool isInfWord(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return iequals(s, "inf") || iequals(s, "infinity");
}

// Shortest round-trip text of a double; plain notation from 1e-6 up to (not including) 1e21,
// exponent form outside, so whole numbers such as 5 are written as 5.
std::string formatDouble(double d) {
  if (std::isfinite(d) && d != 0) {
    double a = std::fabs(d);
    if (a < 1e-6 || a >= 1e21) return text::formatFloat(d);
    return text::formatFloatPlain(d);
  }
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  return text::formatFloat(d);
}

// The current store is read on every request, so it is published as a plain pointer. Every store
// ever made stays alive until exit (InitEnv runs once per process, a few times in tests), which
// lets GetEnv hand out non-owning pointers without touching a reference count.
std::atomic<EnvManager*> gEnv{nullptr};
std::mutex gEnvKeepMu;
std::vector<std::shared_ptr<EnvManager>>& keptEnvs() {
  static auto* kept = new std::vector<std::shared_ptr<EnvManager>>();
  return *kept;
}

// mkdir -p with 0755 for every directory it creates.
Error makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    path.assign(dir, 0, slash);
    pos = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::format("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errors::format("stat {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return errors::format("mkdir {}: {}", dir, std::strerror(ENOTDIR));
  return {};
}

}  // namespace

namespace envfile {

HostValue parseValue(std::string_view v) {
  std::string value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string_view inner = v.substr(1, v.size() - 2);
    value.reserve(inner.size());
    // The escapes formatValue writes: \" \\ \n \r. Any other backslash is an ordinary
    // character, so hand-written paths such as "C:\dir" keep it.
    for (size_t i = 0; i < inner.size(); i++) {
      const char next = i + 1 < inner.size() ? inner[i + 1] : '\0';
      if (inner[i] == '\\' && (next == '"' || next == '\\' || next == 'n' || next == 'r')) {
        value.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        i++;
      } else {
        value.push_back(inner[i]);
      }
    }
  } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    value.assign(v.substr(1, v.size() - 2));
  } else {
    value.assign(v);
  }

  if (value == "true") return true;
  if (value == "false") return false;
  if (looksLikeFloat(value)) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    bool overflow = errno == ERANGE && std::isinf(d) && !isInfWord(value);
    if (end == value.c_str() + value.size() && !overflow) {
      // Whole numbers within the 64-bit range are integers; 2^63 itself is not.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
  }
  return HostValue(std::move(value));
}

Error parse(std::string_view content, Map& out) {
  int lineNo = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return errors::format("line {} is longer than {} bytes", lineNo, kMaxLine);
    }
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      logger::warning("Invalid .env line {}: {}", lineNo, line);
      continue;
    }
    std::string key(trim(line.substr(0, eq)));
    out.insert_or_assign(std::move(key), parseValue(trim(line.substr(eq + 1))));
  }
  return {};
}

std::string formatValue(const HostValue& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Bool: out = v.get<bool>() ? "true" : "false"; break;
    case Kind::Int: out = std::to_string(v.get<int64_t>()); break;
    case Kind::Float: out = formatDouble(v.get<double>()); break;
    case Kind::String: out = v.get<std::string>(); break;
    default: out = text::toText(v); break;
  }
  if (out.find_first_of(" \t\n\r\"'\\") == std::string::npos) return out;
  std::string quoted;
  quoted.reserve(out.size() + 4);
  quoted.push_back('"');
  for (char c : out) {
    // A line break would split the variable over several lines, and the continuation would
    // read back as lines of its own (possibly as other keys); keep each variable on one line.
    // Backslashes are escaped too, so that a written "\n" and a line break stay apart.
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

bool keyRoundTrips(std::string_view key) {
  if (key.find_first_of("=\n\r") != std::string_view::npos) return false;
  if (trim(key) != key) return false;
  if (!key.empty() && key.front() == '#') return false;
  return true;
}

}  // namespace envfile

EnvManager::EnvManager(std::string path) : envPath(std::move(path)), version(NextGeneration()) {}

EnvManager::~EnvManager() { StopWriting(); }

void EnvManager::StopWriting() {
  {
    std::lock_guard l(writeMu);
    stopping = true;
  }
  writeCv.notify_all();
  if (writer.joinable()) writer.join();
}

void EnvManager::scheduleSave() {
  std::lock_guard l(writeMu);
  if (stopping) return;
  changed = true;
  if (!writer.joinable()) writer = std::thread([this] { writeLoop(); });
  writeCv.notify_one();
}

void EnvManager::writeLoop() {
  std::unique_lock l(writeMu);
  while (!stopping) {
    writeCv.wait(l, [&] { return changed || stopping; });
    if (stopping) break;
    // A burst of changes (a script setting several keys) goes out in one write.
    writeCv.wait_for(l, kWriteDelay, [&] { return stopping; });
    changed = false;
    l.unlock();
    if (Error err = Save()) logger::warning("Environment write failed: {}", err);
    l.lock();
  }
}

Error EnvManager::load() {
  std::unique_lock lock(mu);
  Result<std::string> content = files::readFile(envPath);
  if (!content.ok()) {
    const files::PathError* pe = errors::as<files::PathError>(content.error());
    if (pe && std::string_view(pe->op) == "open") {
      if (pe->code == ENOENT) return {};
      return errors::wrap("failed to open .env file", content.error());
    }
    return content.error();
  }
  Error parseErr = envfile::parse(*content, vars);
  version.store(NextGeneration(), std::memory_order_release);
  if (!parseErr) savedVersion.store(version.load(std::memory_order_relaxed), std::memory_order_release);
  return parseErr;
}

std::optional<HostValue> EnvManager::Get(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = vars.find(std::string(key));
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

void EnvManager::Set(std::string key, HostValue value) {
  std::unique_lock lock(mu);
  vars.insert_or_assign(std::move(key), std::move(value));
  version.store(NextGeneration(), std::memory_order_release);
  lock.unlock();
  scheduleSave();
}

Map EnvManager::GetAll() const {
  std::shared_lock lock(mu);
  return vars;
}

Error EnvManager::PushAll(luajit::State& L) const {
  // Every request pushes the store and almost none changes it: each thread pushes from its own
  // copy, taken again when the version moved.
  const Map& copy = ThreadCopy<Map>(version, [&](Map& out) {
    std::shared_lock lock(mu);
    out = vars;
    return version.load(std::memory_order_relaxed);
  });
  L.CreateTable(0, static_cast<int>(copy.size()));
  for (const auto& [k, v] : copy) {
    L.PushString(k);
    if (Error err = L.PushValue(v)) {
      L.Pop(2);
      return err;
    }
    L.RawSet(-3);
  }
  return {};
}

bool EnvManager::Unsaved() const {
  return savedVersion.load(std::memory_order_acquire) != version.load(std::memory_order_acquire);
}

size_t EnvManager::size() const {
  std::shared_lock lock(mu);
  return vars.size();
}

Error EnvManager::Save() const {
  std::lock_guard saving(saveMu);
  std::shared_lock lock(mu);
  const uint64_t writing = version.load(std::memory_order_relaxed);
  std::vector<const Map::value_type*> entries;
  entries.reserve(vars.size());
  for (const auto& e : vars) {
    if (e.second.isNil()) continue;
    if (!envfile::keyRoundTrips(e.first)) {
      logger::warning("Skipping .env variable {}: the key cannot be written to the file", text::quote(e.first));
      continue;
    }
    entries.push_back(&e);
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::string content = "# env variables - generated automatically - you can edit this file\n\n";
  for (const auto* e : entries) {
    content += e->first;
    content += '=';
    content += envfile::formatValue(e->second);
    content += '\n';
  }

  // Written beside the file and renamed over it, so a failed write never leaves a truncated
  // store behind. The file holds secrets: owner access only.
  // A symlinked .env keeps its link: the file it points to is the one replaced.
  std::string target = envPath;
  if (char* real = ::realpath(envPath.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::wrap("failed to create .env file", errors::format("open {}: {}", tmp, std::strerror(errno)));
  }
  ::fchmod(fd, 0600);  // an old temporary file keeps its mode under O_TRUNC
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errors::wrap("failed to write .env file", errors::New(std::strerror(errno)));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = errors::wrap("failed to write .env file", errors::New(std::strerror(errno)));
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = errors::wrap("failed to write .env file", errors::New(std::strerror(errno)));
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is a change of the directory: until the directory reaches the disk, a power
  // cut may bring back the previous file.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  savedVersion.store(writing, std::memory_order_release);
  logger::debug("Environment saved: {} vars to {}", entries.size(), envPath);
  return {};
}

std::shared_ptr<EnvManager> GetEnv() {
  EnvManager* env = gEnv.load(std::memory_order_acquire);
  if (!env) return nullptr;
  return std::shared_ptr<EnvManager>(std::shared_ptr<void>(), env);
}

void ResetEnv() {
  // A store that is dropped writes nothing more (its directory may be gone next).
  if (EnvManager* env = gEnv.exchange(nullptr, std::memory_order_acq_rel)) env->StopWriting();
}

Error InitEnv(const std::string& dataDir) {
  if (dataDir.empty()) return errors::New("data directory cannot be empty");
  if (Error err = makeDirs(dataDir)) return errors::wrap("failed to create data directory", err);
  auto env = std::make_shared<EnvManager>((std::filesystem::path(dataDir) / ".env").string());
  {
    std::lock_guard lock(gEnvKeepMu);
    keptEnvs().push_back(env);
  }
  gEnv.store(env.get(), std::memory_order_release);
  if (Error err = env->load()) logger::warning("Failed to load .env file: {}", err);
  size_t n = env->size();
  if (n == 0) {
    logger::info("Environment initialized: {}", color::Yellow(env->path()));
  } else {
    logger::info("Environment loaded: {} vars from {}", color::Yellow(std::to_string(n)), color::Yellow(env->path()));
  }
  return {};
}

}  // namespace lualibs
