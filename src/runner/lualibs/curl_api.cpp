/*
 * Resolves libcurl's functions at run time and hands them out as one shared table. The first
 * LoadCurl call opens the library and binds the symbols one by one; its outcome, table or reason,
 * serves later calls too.
 */
#include "runner/lualibs/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace lualibs {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

// F is deduced from the table field, so that field's declared signature must match the library's
// function.
template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& why) {
  void* p = ::dlsym(lib, name);
  if (!p) {
    why = std::string("libcurl has no ") + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

Loaded load() {
  Loaded l;
  // The soname Debian's libcurl4-openssl-dev links against; the library stays loaded for the
  // life of the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror may return null, which a std::string cannot be assigned from.
    const char* e = ::dlerror();
    l.why = e ? e : "libcurl.so.4 not found";
    return l;
  }
  CurlApi& a = l.api;
  std::string& w = l.why;
  // The chain stops at the first missing symbol: why names that one, and the fields after it stay
  // null.
  l.ok = bind(lib, "curl_global_init", a.global_init, w) && bind(lib, "curl_easy_init", a.easy_init, w) &&
         bind(lib, "curl_easy_setopt", a.easy_setopt, w) && bind(lib, "curl_easy_perform", a.easy_perform, w) &&
         bind(lib, "curl_easy_getinfo", a.easy_getinfo, w) && bind(lib, "curl_easy_reset", a.easy_reset, w) &&
         bind(lib, "curl_easy_strerror", a.easy_strerror, w) && bind(lib, "curl_share_init", a.share_init, w) &&
         bind(lib, "curl_share_setopt", a.share_setopt, w) && bind(lib, "curl_share_cleanup", a.share_cleanup, w) &&
         bind(lib, "curl_slist_append", a.slist_append, w) && bind(lib, "curl_slist_free_all", a.slist_free_all, w) &&
         bind(lib, "curl_url", a.url, w) && bind(lib, "curl_url_cleanup", a.url_cleanup, w) &&
         bind(lib, "curl_url_get", a.url_get, w) && bind(lib, "curl_url_set", a.url_set, w) &&
         bind(lib, "curl_url_strerror", a.url_strerror, w) && bind(lib, "curl_free", a.free, w);
  return l;
}

}  // namespace

const CurlApi* LoadCurl(std::string* why) {
  // A failed load is kept as well, so installing libcurl later has no effect until the process
  // restarts.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace lualibs
