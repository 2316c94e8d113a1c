/*
 * Turns a parsed configuration document into a typed Config and lists keys that look like typing
 * errors. New starts from the defaults in the struct and runs one reader per key; a reader passes
 * the field's current value as the fallback, so an absent key leaves the field as it was. The
 * first reader to fail ends New with its error, and no partial Config is returned. UnknownKeys is
 * separate: it compares the document with the table in knownGroups, changes nothing and returns no
 * error.
 */
#include "utils/config/config.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/processors.h"
#include "common/text.h"

namespace config {
namespace {

// What a wrongly typed value was, for the error text: string "8080", float 2.5, nil.
std::string describe(const HostValue& v) {
  if (v.isNil()) return "nil (a key without a value)";
  // Quoting shows that "8080" was written as text, where the bare number would have been accepted.
  if (const std::string* s = v.getIf<std::string>()) return "string " + text::quote(*s);
  return fmt::format("{} {}", text::typeName(v), v);
}

Error wrongType(const char* key, const char* expected, const HostValue& found) {
  return errors::format("config key {}: expected {}, found {}", key, expected, describe(found));
}

// Each reader takes the default when the key is absent or its path cannot be followed (GetOr
// gives back the default itself then), and fails on a present value of another kind.
Error readInt(const notation::Data& doc, const char* key, int64_t& field) {
  // The fallback has the field's own type, so an absent key passes the type check below and writes
  // back the same value; only a present value of another kind reaches wrongType.
  HostValue v = doc.GetOr(key, HostValue(field));
  if (const int64_t* i = v.getIf<int64_t>()) {
    field = *i;
    return {};
  }
  return wrongType(key, "an integer", v);
}

Error readBool(const notation::Data& doc, const char* key, bool& field) {
  HostValue v = doc.GetOr(key, HostValue(field));
  if (const bool* b = v.getIf<bool>()) {
    field = *b;
    return {};
  }
  return wrongType(key, "true or false", v);
}

Error readString(const notation::Data& doc, const char* key, std::string& field) {
  HostValue v = doc.GetOr(key, HostValue(field));
  if (std::string* s = v.getIf<std::string>()) {
    field = std::move(*s);
    return {};
  }
  return wrongType(key, "a string", v);
}

Error readStrings(const notation::Data& doc, const char* key, std::vector<std::string>& field) {
  HostValue v = doc.GetOr(key, HostValue(StringArray(field)));
  if (StringArray* a = v.getIf<StringArray>()) {
    field = std::move(*a);
    return {};
  }
  return wrongType(key, "a list of strings in braces", v);
}

// The range check runs on the field after readInt has stored it, so a rejected -5 is already in
// the field when the error goes out; New drops the whole Config then.
Error readNonNegativeInt(const notation::Data& doc, const char* key, int64_t& field) {
  if (Error err = readInt(doc, key, field)) return err;
  if (field < 0) return errors::format("config key {}: expected 0 or more, found {}", key, field);
  return {};
}

// Seconds, whole or not.
Error readSeconds(const notation::Data& doc, const char* key, double& field) {
  HostValue v = doc.GetOr(key, HostValue(field));
  double d;
  // A whole number arrives as an integer, so 30 becomes 30.0, while 2.5 is taken as it is.
  if (const int64_t* i = v.getIf<int64_t>()) {
    d = static_cast<double>(*i);
  } else if (const double* f = v.getIf<double>()) {
    d = *f;
  } else {
    return wrongType(key, "a number of seconds", v);
  }
  // Written as a negated comparison because NaN fails d >= 0 and would slip past d < 0; the upper
  // bound also turns away infinity.
  if (!(d >= 0) || d > 1e9) return errors::format("config key {}: expected 0 or more seconds, found {}", key, d);
  field = d;
  return {};
}

// Every key New reads, by group; keep in step with New.
struct KnownGroup {
  std::string_view name;
  std::vector<std::string_view> keys;
};
// The table is built on first use and then shared. UnknownKeys calls this separately for begin and
// end, which only works because both calls return the same object.
const std::vector<KnownGroup>& knownGroups() {
  static const std::vector<KnownGroup> groups = {
      {"server", {"port", "debug", "http_logging", "static_prefix"}},
      {"runner", {"pool_size", "memory_limit", "request_timeout"}},
      {"dirs", {"routes", "static", "fs", "data", "override", "libs"}},
  };
  return groups;
}

}  // namespace

std::vector<std::string> UnknownKeys(const notation::Data& document) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : document.GetData()) {
    // A named copy of the binding: clang 14 cannot capture a structured binding in a lambda.
    const std::string& name = key;
    auto g = std::find_if(knownGroups().begin(), knownGroups().end(), [&](const KnownGroup& kg) { return kg.name == name; });
    if (g == knownGroups().end()) {
      // An unknown top-level key is reported once by its own name, without its contents.
      unknown.push_back(key);
      continue;
    }
    // A group holding something other than an object is a type problem New already reports.
    const Map* inner = value.getIf<Map>();
    if (!inner) continue;
    // Goes one level down and no further: prot inside server yields "server.prot".
    for (const auto& [sub, v] : *inner) {
      if (std::find(g->keys.begin(), g->keys.end(), sub) == g->keys.end()) unknown.push_back(key + "." + sub);
    }
  }
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

Result<Config> New(notation::Data document) {
  Config c;
  // Set before the reads, since readInt falls back on whatever the field holds; moved below it,
  // the processor count would overwrite a configured pool_size.
  c.Runner.PoolSize = sys::processorCount();
  const notation::Data& d = document;
  if (auto e = readInt(d, "server.port", c.Server.Port)) return e;
  if (auto e = readBool(d, "server.debug", c.Server.Debug)) return e;
  if (auto e = readBool(d, "server.http_logging", c.Server.HTTPLogging)) return e;
  if (auto e = readString(d, "server.static_prefix", c.Server.StaticPrefix)) return e;
  if (auto e = readBool(d, "server.metrics", c.Server.Metrics)) return e;
  if (auto e = readInt(d, "runner.pool_size", c.Runner.PoolSize)) return e;
  if (auto e = readNonNegativeInt(d, "runner.memory_limit", c.Runner.MemoryLimit)) return e;
  if (auto e = readSeconds(d, "runner.request_timeout", c.Runner.RequestTimeout)) return e;
  if (auto e = readString(d, "sessions.store", c.Sessions.Store)) return e;
  if (c.Sessions.Store != "memory" && c.Sessions.Store != "redis") {
    return errors::format("config key sessions.store: expected \"memory\" or \"redis\", found {}", text::quote(c.Sessions.Store));
  }
  if (auto e = readString(d, "sessions.redis_url", c.Sessions.RedisURL)) return e;
  if (auto e = readInt(d, "sessions.redis_timeout_ms", c.Sessions.RedisTimeoutMs)) return e;
  if (c.Sessions.RedisTimeoutMs <= 0) return errors::New("config key sessions.redis_timeout_ms: expected a positive integer");
  if (auto e = readString(d, "sessions.redis_ca_file", c.Sessions.RedisCAFile)) return e;
  if (auto e = readString(d, "dirs.routes", c.Dirs.Routes)) return e;
  if (auto e = readString(d, "dirs.static", c.Dirs.Static)) return e;
  if (auto e = readString(d, "dirs.fs", c.Dirs.FS)) return e;
  if (auto e = readString(d, "dirs.data", c.Dirs.Data)) return e;
  if (auto e = readString(d, "dirs.override", c.Dirs.Override)) return e;
  if (auto e = readStrings(d, "dirs.libs", c.Dirs.Libs)) return e;
  // Must stay after the last read: d refers to document, whose contents this move gives away.
  c.data = std::move(document);
  return c;
}

}  // namespace config
