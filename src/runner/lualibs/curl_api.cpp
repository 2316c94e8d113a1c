/*
 * Opens libcurl at run time, binds each entry of the function table by its exported name, and
 * keeps the outcome for the life of the process, a failure included.
 */
#include "runner/lualibs/curl_api.h"

#include "common/dynamic_library.h"

namespace lualibs {

namespace {

dynlib::Loaded<CurlApi> load() {
  dynlib::Loaded<CurlApi> l;
  // The soname Debian's libcurl4-openssl-dev links against.
  void* lib = dynlib::Open("libcurl.so.4", l.why);
  if (!lib) return l;
  CurlApi& a = l.api;
  std::string& w = l.why;
  // The generic out parameter lets one lambda take fields of different function pointer types.
  auto bind = [lib, &w](const char* name, auto& out) { return dynlib::Bind(lib, "libcurl", name, out, w); };
  // The && chain stops at the first name that fails to bind, leaving later fields unbound, so the
  // table is usable just when ok is true.
  l.ok = bind("curl_global_init", a.global_init) && bind("curl_easy_init", a.easy_init) &&
         bind("curl_easy_setopt", a.easy_setopt) && bind("curl_easy_perform", a.easy_perform) &&
         bind("curl_easy_getinfo", a.easy_getinfo) && bind("curl_easy_reset", a.easy_reset) &&
         bind("curl_easy_strerror", a.easy_strerror) && bind("curl_share_init", a.share_init) &&
         bind("curl_share_setopt", a.share_setopt) && bind("curl_share_cleanup", a.share_cleanup) &&
         bind("curl_slist_append", a.slist_append) && bind("curl_slist_free_all", a.slist_free_all) &&
         bind("curl_url", a.url) && bind("curl_url_cleanup", a.url_cleanup) && bind("curl_url_get", a.url_get) &&
         bind("curl_url_set", a.url_set) && bind("curl_url_strerror", a.url_strerror) && bind("curl_free", a.free);
  return l;
}

}  // namespace

const CurlApi* LoadCurl(std::string* why) {
  // Initialised once, so a failed load is not tried again by later calls.
  static const dynlib::Loaded<CurlApi> loaded = load();
  return loaded.get(why);
}

}  // namespace lualibs
