#include "common/openssl_api.h"

#include "common/dynamic_library.h"

namespace openssl {
namespace {

dynlib::Loaded<Api> load() {
  dynlib::Loaded<Api> l;
  // The soname of Debian's libssl-dev (libssl3). libssl brings libcrypto, and a symbol looked
  // up in libssl is found in either.
  void* lib = dynlib::Open("libssl.so.3", l.why);
  if (!lib) return l;
  Api& a = l.api;
  l.ok = true;
#define QUILLMIRE_OPENSSL_BIND(name) l.ok = l.ok && dynlib::Bind(lib, "OpenSSL", #name, a.name, l.why);
  QUILLMIRE_OPENSSL_FUNCTIONS(QUILLMIRE_OPENSSL_BIND)
#undef QUILLMIRE_OPENSSL_BIND
  return l;
}

}  // namespace

const Api* Load(std::string* why) {
  static const dynlib::Loaded<Api> loaded = load();
  return loaded.get(why);
}

}  // namespace openssl
