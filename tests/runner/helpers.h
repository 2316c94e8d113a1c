#pragma once
// Shared fixtures of the runner tests: temporary directories, captured log lines, bytecode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "luajit/state.h"
#include "utils/logger/logger.h"
#include "support/temp_dir.h"

namespace testutil {

using support::TempDir;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Captures every log line while alive; debug lines are on.
class LogCapture {
 public:
  LogCapture() {
    wasDebug_ = logger::instance().debug.load();
    logger::instance().debug = true;
    logger::instance().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logger::instance().setSink(nullptr);
    logger::instance().debug = wasDebug_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Number of lines containing the text.
  int count(const std::string& text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool wasDebug_ = false;
};

// Bytecode of a handler, compiled in a scratch state.
inline std::string compile(const std::string& code, const char* name = "handler") {
  luajit::ScopedState s;
  Result<std::string> bc = s->CompileBytecode(code, name);
  if (!bc.ok()) throw std::runtime_error("compile failed: " + bc.error().text());
  return *bc;
}

}  // namespace testutil
