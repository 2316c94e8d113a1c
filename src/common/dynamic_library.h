#pragma once
// Libraries loaded at their first use instead of at the program's start (libcurl, OpenSSL):
// each keeps a table of the functions it needs, bound once, for the life of the process.
#include <dlfcn.h>

#include <string>

namespace dynlib {

// A table of functions and whether it could be bound (why not, when not).
template <typename Api>
struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;

  // The table, or null with the reason in *why.
  const Api* get(std::string* reason) const {
    if (!ok) {
      if (reason) *reason = why;
      return nullptr;
    }
    return &api;
  }
};

// Opens the library of that soname; null with the loader's reason in why.
inline void* Open(const char* soname, std::string& why) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    why = e ? e : std::string(soname) + " not found";
  }
  return lib;
}

// Sets out to the function name of lib; false, with the reason in why, when lib has none.
template <typename F>
bool Bind(void* lib, const char* library, const char* name, F& out, std::string& why) {
  void* p = ::dlsym(lib, name);
  if (!p) {
    why = std::string(library) + " has no " + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace dynlib
