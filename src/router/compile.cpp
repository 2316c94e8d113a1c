// Route compilation: the combined chunk of middleware chain plus handler, compiled on the
// router's one compile state, with the caches that spare rereads and recompiles.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/file.h"
#include "router/router.h"

#include "luajit/lua_error.h"

namespace fs = std::filesystem;

namespace router {

namespace {

Error statError(std::string_view path, const std::error_code& ec) {
  return errors::format("stat {}: {}", path, ec.message());
}

// The chain is part of the key, so gaining or losing a middleware file leads to a different entry:
// "r/middleware.lua" before "r/get.lua" gives "r/middleware.lua|r/get.lua".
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
  // The root is passed separately because it has no segment; for the key "/" it is the only call.
  f(std::string_view("/"));
  std::string prefix;
  size_t i = 0;
  while (i < dirKey.size()) {
    size_t j = dirKey.find('/', i);
    if (j == std::string_view::npos) j = dirKey.size();
    if (j > i) {
      prefix += '/';
      prefix.append(dirKey.substr(i, j - i));
      // The view points into prefix, which grows on the next round, so f must not keep it.
      f(std::string_view(prefix));
    }
    i = j + 1;
  }
}

}  // namespace

// The locking form, for callers that do not hold mu_. Code already holding it calls
// middlewareChain, since one thread must not lock a shared_mutex twice.
std::vector<std::string> LuaRouter::getMiddlewareChain(std::string_view dirKey) const {
  std::shared_lock lock(mu_);
  return middlewareChain(dirKey);
}

// Needs mu_ held. Outer directories come first, so their middleware stands, and runs, ahead of
// that of inner ones.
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

namespace {

// A compile error of a combined chunk, told in the user's files: the position of the file the
// line belongs to, and "at line N" in the message (the line a block was opened on) likewise.
// The loader's own wrapping ("failed to load string") is left out: the position and the
// engine's message say it all.
Error inUserFiles(const Error& err, const ChunkLayout& layout) {
  const luajit::LuaError* le = errors::as<luajit::LuaError>(err);
  // An error without a LuaError payload has no position to map and passes unchanged.
  if (!le) return err;
  luajit::LuaError mapped = *le;
  std::string_view file;
  // The position is mapped only if the error names this chunk; a line number from some other chunk
  // would be meaningless in this layout.
  if (auto where = layout.Locate(le->Line); where && le->File == printedChunkName(layout.chunkName)) {
    file = where->first;
    mapped.File.assign(where->first);
    mapped.Line = where->second;
  }
  const std::string marker = "at line ";
  std::string msg;
  size_t from = 0;
  for (size_t at; (at = mapped.Message.find(marker, from)) != std::string::npos;) {
    size_t end = at + marker.size();
    int n = 0;
    while (end < mapped.Message.size() && std::isdigit(static_cast<unsigned char>(mapped.Message[end]))) {
      n = n * 10 + (mapped.Message[end] - '0');
      ++end;
    }
    msg.append(mapped.Message, from, at - from);
    auto where = layout.Locate(n);
    // A marker without digits after it, or a line the layout does not know, is copied as it
    // stands.
    if (end > at + marker.size() && where) {
      // The short form is kept only for the file the error is already reported in; otherwise the
      // path is spelled out, as in "at r/middleware.lua:3".
      msg += where->first == file ? marker + std::to_string(where->second)
                                  : "at " + std::string(where->first) + ":" + std::to_string(where->second);
    } else {
      msg.append(mapped.Message, at, end - at);
    }
    from = end;
  }
  msg.append(mapped.Message, from);
  mapped.Message = std::move(msg);
  // Must come before the return, which moves mapped away.
  std::string text = luajit::UserErrorText(Error::withPayload(std::string(), mapped), false);
  return Error::withPayload(std::move(text), std::move(mapped));
}

}  // namespace

// Locks mu_ before compileStateMu_, the order serve also follows; the reverse order could
// deadlock. The second lock is needed because combinedSource fills the file caches.
Result<std::string> LuaRouter::buildCombinedSource(std::string_view dirKey, std::string_view scriptPath) {
  std::shared_lock lock(mu_);
  std::lock_guard compileLock(compileStateMu_);
  return combinedSource(middlewareChain(dirKey), scriptPath);
}

// Serves handlers as well as middleware, and needs compileStateMu_ held. The pointer leads into
// the cache and shows new text once the file is reread, so callers copy from it promptly.
Result<const std::string*> LuaRouter::getFileContent(const std::string& path) {
  auto cached = middlewareCache_.find(path);
  if (cached != middlewareCache_.end()) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    auto stamp = sourceMtimes_.find(path);
    // A failed stat does not fall back on the cached text: it goes on to the read, which reports
    // the error. An mtime equal to the stamp counts as unchanged.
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
                                              std::string_view scriptPath, ChunkLayout* layout) {
  std::string out;
  int line = 1;  // the chunk line the next header goes on
  auto place = [&](const std::string& path, const std::string& content, bool lineBreakAfter) {
    const int breaks = static_cast<int>(std::count(content.begin(), content.end(), '\n'));
    if (layout) layout->pieces.push_back({line + 1, breaks + 1, path});
    line += 1 + breaks + (lineBreakAfter ? 1 : 0);
  };
  if (layout) {
    layout->chunkName.assign(scriptPath);
    layout->pieces.clear();
  }
  for (const std::string& mw : chain) {
    Result<const std::string*> content = getFileContent(mw);
    if (!content.ok()) return content.error();
    place(mw, **content, true);
    out += "-- Middleware: ";
    out += mw;
    out += '\n';
    out += **content;
    // Keeps the next header on its own line even if the file lacks a final line break; place
    // counts it through lineBreakAfter.
    out += '\n';
  }
  const std::string script(scriptPath);
  Result<const std::string*> content = getFileContent(script);
  if (!content.ok()) return content.error();
  place(script, **content, false);
  out += "-- Handler: ";
  out += script;
  out += '\n';
  out += **content;
  return out;
}

// Returns null if no chunk was put together for this script. The shared pointer keeps a layout
// usable after a later compile replaces it in the map.
std::shared_ptr<const ChunkLayout> LuaRouter::ChunkLayoutFor(std::string_view scriptPath) const {
  std::lock_guard l(layoutsMu_);
  auto it = layouts_.find(scriptPath);
  return it == layouts_.end() ? nullptr : it->second;
}

// Puts the bytecode in one of two places, the bounded cache or the script, and clears the other so
// that no older copy remains.
void LuaRouter::storeBytecode(RouteScript& script, const std::string& bytecode) {
  const std::string_view key = script.bytecodeKey.view();
  if (key.size() + bytecode.size() + cache::ByteCache::kEntryHeader <= cache::ByteCache::kMaxEntrySize) {
    bytecodeCache_.Set(key, bytecode);
    if (script.largeBytecode()) script.setLargeBytecode(nullptr);
  } else {
    // The bounded cache never holds this much; keep it on the script so the route still runs.
    script.setLargeBytecode(std::make_shared<const std::string>(bytecode));
    // lookupBytecode asks the cache first, so a smaller earlier version left under this key would
    // hide the new one. Deleting last means a lookup that misses because of it finds the large
    // copy in place.
    bytecodeCache_.Del(key);
  }
}

// False, with out emptied, tells the caller to compile.
bool LuaRouter::lookupBytecode(const RouteScript& script, std::string& out) {
  if (bytecodeCache_.Get(script.bytecodeKey.view(), out)) return true;
  if (auto large = script.largeBytecode()) {
    out.assign(*large);
    return true;
  }
  out.clear();
  return false;
}

// The caller keeps middlewareFiles_ from changing and must not hold compileStateMu_. Past the
// empty-path check, the outcome is both returned and recorded on the script; bytecodeOut is filled
// only on success.
Error LuaRouter::compileWithMiddleware(RouteScript& script, std::string_view dirKey,
                                       std::string_view scriptPath, std::string* bytecodeOut) {
  if (scriptPath.empty()) return {};
  std::lock_guard compileLock(compileStateMu_);

  const std::vector<std::string> chain = middlewareChain(dirKey);
  const std::string key = sourceKey(chain, scriptPath);
  const std::string path(scriptPath);
  // Taken before any file is looked at. With a start at second 5, an edit at 6 and the end at 7,
  // the edit is newer than the stamp and forces a recompile; a stamp of 7 would hide it.
  const auto startedAt = fs::file_time_type::clock::now();

  std::error_code ec;
  const auto scriptMtime = fs::last_write_time(path, ec);
  // Checked ahead of the caches, so a deleted script fails even if its bytecode is still cached.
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
      // One newer middleware file is enough, because its text is part of the combined chunk.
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

  auto layout = std::make_shared<ChunkLayout>();
  Result<std::string> source = combinedSource(chain, scriptPath, layout.get());
  if (!source.ok()) {
    script.setErr(source.error());
    return source.error();
  }
  {
    std::lock_guard l(layoutsMu_);
    // Published before the compile, so the layout is there even if the compile fails. The key is
    // the script path alone, so a changed chain replaces the old layout.
    layouts_.insert_or_assign(path, layout);
  }
  compiles_.fetch_add(1, std::memory_order_relaxed);
  // The chunk is named after the script path, the same name the layout holds, which lets
  // inUserFiles recognise its errors.
  Result<std::string> bytecode = compileState_.CompileBytecode(*source, path);
  if (!bytecode.ok()) {
    Error err = inUserFiles(bytecode.error(), *layout);
    script.setErr(err);
    return err;
  }
  storeBytecode(script, *bytecode);
  if (bytecodeOut) bytecodeOut->assign(*bytecode);
  // Moves the bytecode away, so it has to follow both copies above.
  sourceCache_.insert_or_assign(key, std::move(*bytecode));
  sourceMtimes_.insert_or_assign(key, startedAt);
  script.setErr({});
  return {};
}

}  // namespace router
