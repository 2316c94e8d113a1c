#include "common/openssl_api.h"

#include <dlfcn.h>

namespace openssl {
namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& why) {
  void* p = ::dlsym(lib, name);
  if (!p) {
    why = std::string("OpenSSL has no ") + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

Loaded load() {
  Loaded l;
  // The sonames of Debian's libssl-dev (libssl3); libssl brings libcrypto, and a symbol looked
  // up in libssl is found in either. They stay loaded for the life of the process.
  void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : "libssl.so.3 not found";
    return l;
  }
  Api& a = l.api;
  std::string& w = l.why;
  l.ok = true;
#define QUILLMIRE_OPENSSL_BIND(name) l.ok = l.ok && bind(lib, #name, a.name, w);
  QUILLMIRE_OPENSSL_FUNCTIONS(QUILLMIRE_OPENSSL_BIND)
#undef QUILLMIRE_OPENSSL_BIND
  return l;
}

}  // namespace

const Api* Load(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace openssl
