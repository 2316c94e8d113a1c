// Route compilation: the combined chunk of middleware chain plus handler, compiled on the
// router's one compile state, with the caches that spare rereads and recompiles.
#include <system_error>

#include "common/file.h"
#include "router/router.h"

namespace fs = std::filesystem;

namespace router {

namespace {

Error statError(std::string_view path, const std::error_code& ec) {
  return errors::format("stat {}: {}", path, ec.message());
}

std::string sourceKey(const std::vector<std::string>& chain, std::string_view scriptPath) {
  std::string key;
  for (const std::string& mw : chain) {
    key += mw;
    key += '|';
  }
  key += scriptPath;
  return key;
}

// Prefixes of a directory key, shortest first: "/", "/a", "/a/(g)", "/a/(g)/b".
template <class F>
void forEachPrefix(std::string_view dirKey, F&& f) {
  f(std::string_view("/"));
  std::string prefix;
  size_t i = 0;
  while (i < dirKey.size()) {
    size_t j = dirKey.find('/', i);
    if (j == std::string_view::npos) j = dirKey.size();
    if (j > i) {
      prefix += '/';
      prefix.append(dirKey.substr(i, j - i));
      f(std::string_view(prefix));
    }
    i = j + 1;
  }
}

}  // namespace

std::vector<std::string> LuaRouter::getMiddlewareChain(std::string_view dirKey) const {
  std::shared_lock lock(mu_);
  return middlewareChain(dirKey);
}

std::vector<std::string> LuaRouter::middlewareChain(std::string_view dirKey) const {
  std::vector<std::string> chain;
  forEachPrefix(dirKey, [&](std::string_view prefix) {
    auto it = middlewareFiles_.find(prefix);
    if (it != middlewareFiles_.end()) chain.insert(chain.end(), it->second.begin(), it->second.end());
  });
  return chain;
}

std::string LuaRouter::getSourceCacheKey(std::string_view dirKey, std::string_view scriptPath) const {
  std::shared_lock lock(mu_);
  return sourceKey(middlewareChain(dirKey), scriptPath);
}

Result<std::string> LuaRouter::buildCombinedSource(std::string_view dirKey, std::string_view scriptPath) {
  std::shared_lock lock(mu_);
  std::lock_guard compileLock(compileStateMu_);
  return combinedSource(middlewareChain(dirKey), scriptPath);
}

Result<const std::string*> LuaRouter::getFileContent(const std::string& path) {
  auto cached = middlewareCache_.find(path);
  if (cached != middlewareCache_.end()) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    auto stamp = sourceMtimes_.find(path);
    if (!ec && stamp != sourceMtimes_.end() && !(mtime > stamp->second)) return &cached->second;
  }
  // Stamped before the read: an edit racing with the read then counts as newer next time.
  const auto stamp = fs::file_time_type::clock::now();
  Result<std::string> bytes = files::readFile(path);
  if (!bytes.ok()) return bytes.error();
  std::string& slot = middlewareCache_[path];
  slot = std::move(*bytes);
  sourceMtimes_[path] = stamp;
  return &slot;
}

Result<std::string> LuaRouter::combinedSource(const std::vector<std::string>& chain,
                                              std::string_view scriptPath) {
  std::string out;
  for (const std::string& mw : chain) {
    Result<const std::string*> content = getFileContent(mw);
    if (!content.ok()) return content.error();
    out += "-- Middleware: ";
    out += mw;
    out += '\n';
    out += **content;
    out += '\n';
  }
  const std::string script(scriptPath);
  Result<const std::string*> content = getFileContent(script);
  if (!content.ok()) return content.error();
  out += "-- Handler: ";
  out += script;
  out += '\n';
  out += **content;
  return out;
}

void LuaRouter::storeBytecode(RouteScript& script, const std::string& bytecode) {
  const std::string_view key = script.bytecodeKey.view();
  if (key.size() + bytecode.size() + cache::ByteCache::kEntryHeader <= cache::ByteCache::kMaxEntrySize) {
    bytecodeCache_.Set(key, bytecode);
    if (script.largeBytecode()) script.setLargeBytecode(nullptr);
  } else {
    // The bounded cache never holds this much; keep it on the script so the route still runs.
    script.setLargeBytecode(std::make_shared<const std::string>(bytecode));
    bytecodeCache_.Del(key);
  }
}

bool LuaRouter::lookupBytecode(const RouteScript& script, std::string& out) {
  if (bytecodeCache_.Get(script.bytecodeKey.view(), out)) return true;
  if (auto large = script.largeBytecode()) {
    out.assign(*large);
    return true;
  }
  out.clear();
  return false;
}

Error LuaRouter::compileWithMiddleware(RouteScript& script, std::string_view dirKey,
                                       std::string_view scriptPath, std::string* bytecodeOut) {
  if (scriptPath.empty()) return {};
  std::lock_guard compileLock(compileStateMu_);

  const std::vector<std::string> chain = middlewareChain(dirKey);
  const std::string key = sourceKey(chain, scriptPath);
  const std::string path(scriptPath);
  const auto startedAt = fs::file_time_type::clock::now();

  std::error_code ec;
  const auto scriptMtime = fs::last_write_time(path, ec);
  if (ec) {
    Error err = statError(path, ec);
    script.setErr(err);
    return err;
  }

  bool needCompile = true;
  if (auto stamp = sourceMtimes_.find(key); stamp != sourceMtimes_.end() && !(scriptMtime > stamp->second)) {
    needCompile = false;
    for (const std::string& mw : chain) {
      const auto mwMtime = fs::last_write_time(mw, ec);
      if (ec) {
        Error err = statError(mw, ec);
        script.setErr(err);
        return err;
      }
      if (mwMtime > stamp->second) {
        needCompile = true;
        break;
      }
    }
  }

  if (!needCompile) {
    if (auto cached = sourceCache_.find(key); cached != sourceCache_.end()) {
      storeBytecode(script, cached->second);
      if (bytecodeOut) bytecodeOut->assign(cached->second);
      // The bytecode matches the files on disk, so an earlier failure (a file that was briefly
      // missing, say) no longer applies.
      script.setErr({});
      return {};
    }
  }

  Result<std::string> source = combinedSource(chain, scriptPath);
  if (!source.ok()) {
    script.setErr(source.error());
    return source.error();
  }
  compiles_.fetch_add(1, std::memory_order_relaxed);
  Result<std::string> bytecode = compileState_.CompileBytecode(*source, path);
  if (!bytecode.ok()) {
    script.setErr(bytecode.error());
    return bytecode.error();
  }
  storeBytecode(script, *bytecode);
  if (bytecodeOut) bytecodeOut->assign(*bytecode);
  sourceCache_.insert_or_assign(key, std::move(*bytecode));
  sourceMtimes_.insert_or_assign(key, startedAt);
  script.setErr({});
  return {};
}

}  // namespace router
