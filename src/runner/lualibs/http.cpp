// __http_request on libcurl. Every call borrows an easy handle from a pool; all handles share
// one connection cache (a curl share object), so a connection opened by one state is reused
// by the next call from any state. A small janitor thread closes the cached connections once
// the client has been idle for the idle lifetime; curl itself drops older idle ones on use.
#include "runner/lualibs/http.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "common/text.h"
#include "http/json_body.h"
#include "luajit/json.h"
#include "luajit/state.h"
#include "runner/buffer_pool.h"
#include "runner/lualibs/curl_api.h"

namespace lualibs {

namespace {

using Clock = std::chrono::steady_clock;

// The loaded library; callers have made sure it loaded (requests check first).
const CurlApi& cu() { return *LoadCurl(); }
using Headers = std::vector<std::pair<std::string, std::string>>;
using ByteBufferPtr = std::unique_ptr<runner::ByteBuffer>;

// When off, only "localhost" and "127.0.0.1" may be addressed.
constexpr bool kAllowRemoteHosts = true;

class Client {
 public:
  Client() {
    cu().global_init(CURL_GLOBAL_DEFAULT);
    share = newShare();
    janitor = std::thread([this] { sweep(); });
    janitor.detach();  // the client lives as long as the process
  }

  void configure(const HTTPClientOptions& o) {
    {
      std::unique_lock lock(shareMu);
      options = o;
    }
    wake.notify_all();  // the sweep's pace follows the idle lifetime
  }

  // A configured handle bound to the shared cache, and the options in force, under a shared
  // lock of the cache that the caller holds until it gives the handle back.
  CURL* take(std::shared_lock<std::shared_mutex>& lock, HTTPClientOptions& opts) {
    lock = std::shared_lock(shareMu);
    opts = options;
    CURL* h = nullptr;
    {
      std::lock_guard p(poolMu);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (!h) h = cu().easy_init();
    if (!h) return nullptr;
    cu().easy_setopt(h, CURLOPT_SHARE, share);
    lastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    used.store(true, std::memory_order_relaxed);
    return h;
  }

  void give(CURL* h) {
    lastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    cu().easy_reset(h);  // keeps the handle's own caches, drops every option of the call
    std::lock_guard p(poolMu);
    idle.push_back(h);
  }

 private:
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->dataMu[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->dataMu[static_cast<size_t>(data) % kLocks].unlock();
  }

  CURLSH* newShare() {
    CURLSH* s = cu().share_init();
    cu().share_setopt(s, CURLSHOPT_LOCKFUNC, lockData);
    cu().share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockData);
    cu().share_setopt(s, CURLSHOPT_USERDATA, this);
    cu().share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    cu().share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    cu().share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }

  // Once nothing has used the client for the idle lifetime, its connections are all idle that
  // long: the shared cache is replaced, which closes them. Calls in flight hold the cache
  // shared, so the swap only happens when none is running.
  void sweep() {
    for (;;) {
      long idleSeconds;
      {
        std::shared_lock lock(shareMu);
        idleSeconds = std::max(1L, options.idleSeconds);
      }
      const auto tick = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(idleSeconds * 250),
                                                               std::chrono::milliseconds(100), std::chrono::seconds(5));
      {
        std::unique_lock w(wakeMu);
        wake.wait_for(w, tick);
      }
      if (!used.load(std::memory_order_relaxed)) continue;
      const auto last = Clock::time_point(Clock::duration(lastUse.load(std::memory_order_relaxed)));
      if (Clock::now() - last < std::chrono::seconds(idleSeconds)) continue;
      std::unique_lock lock(shareMu, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      {
        std::lock_guard p(poolMu);
        for (CURL* h : idle) cu().easy_setopt(h, CURLOPT_SHARE, nullptr);
      }
      cu().share_cleanup(share);
      share = newShare();
      used.store(false, std::memory_order_relaxed);
    }
  }

  static constexpr size_t kLocks = 16;
  std::mutex dataMu[kLocks];

  std::shared_mutex shareMu;  // guards share and options
  CURLSH* share = nullptr;
  HTTPClientOptions options;

  std::mutex poolMu;
  std::vector<CURL*> idle;

  std::atomic<Clock::rep> lastUse{0};
  std::atomic<bool> used{false};
  std::thread janitor;
  std::mutex wakeMu;
  std::condition_variable wake;
};

Client& client() {
  // Never destroyed: threads may still be calling out while the process exits.
  static Client* c = new Client();
  return *c;
}

// ---- request building --------------------------------------------------------------------

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), strings::isTokenChar);
}

// Set by name, case-insensitively (the name keeps the spelling given last).
void setHeader(Headers& h, std::string_view name, std::string_view value) {
  for (auto& [n, v] : h) {
    if (strings::iequals(n, name)) {
      n.assign(name);
      v.assign(value);
      return;
    }
  }
  h.emplace_back(name, value);
}

const std::string* findHeader(const Headers& h, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : h) {
    if (strings::iequals(n, name)) found = &v;
  }
  return found;
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// A query value's text: whole 32-bit numbers in decimal, other numbers in fixed point with six
// decimals less trailing zeros, booleans as words. False for other kinds.
bool queryValue(luajit::State& L, int i, std::string& out) {
  switch (L.GetType(i)) {
    case luajit::LuaType::String: out.assign(L.ToStringView(i)); return true;
    case luajit::LuaType::Boolean: out = L.ToBoolean(i) ? "true" : "false"; return true;
    case luajit::LuaType::Number: {
      const double d = L.ToNumber(i);
      if (d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0) {
        out = std::to_string(static_cast<int64_t>(d));
      } else {
        out = fmt::format("{:.6f}", d);
        if (out.find('.') != std::string::npos) {
          while (out.back() == '0') out.pop_back();
          if (out.back() == '.') out.pop_back();
        }
      }
      return true;
    }
    default: return false;
  }
}

// ---- JSON of the response ----------------------------------------------------------------

constexpr int kMaxResponseJSONDepth = 200;

// Sets t.json (t on top) when the body decodes (null members absent, null elements holes); a
// body that does not leaves the field out.
void setJSONField(luajit::State& L, std::string_view body) {
  const int top = L.GetTop();
  L.PushString("json");
  if (luajit::PushJSON(L, body, kMaxResponseJSONDepth)) {
    L.SetTop(top);
    return;
  }
  L.RawSet(top);
}

// ---- the exchange --------------------------------------------------------------------------

struct Exchange {
  ByteBufferPtr body;
  Headers headers;  // of the final response, as received
  bool truncated = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const size_t room = kHTTPMaxBodyBytes - x->body->size();
  if (len > room) {
    // Stop reading at the limit: the rest is never received, and the connection is dropped.
    x->body->append(data, room);
    x->truncated = true;
    return 0;
  }
  x->body->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    x->headers.clear();  // a new response head (after 100 Continue, say)
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = strings::trim(line.substr(colon + 1), " \t");
  x->headers.emplace_back(line.substr(0, colon), value);
  return len;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { cu().slist_free_all(list); }
  void add(const std::string& line) { list = cu().slist_append(list, line.c_str()); }
};

struct CurlURL {
  CURLU* u = cu().url();
  ~CurlURL() { cu().url_cleanup(u); }
  std::string get(CURLUPart part) const {
    char* s = nullptr;
    if (cu().url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    cu().free(s);
    return out;
  }
};

int fail(luajit::State& L, std::string_view message) { return L.PushError(message); }

std::string timeoutMessage(int seconds) {
  return "Request timed out after " + text::formatDuration(std::chrono::seconds(seconds));
}

}  // namespace

int httpRequest(luajit::State& L) {
  if (Error err = L.CheckMinArgs(2)) return L.PushError("http.client.request: {}", err.text());
  auto isText = [&](int i) {
    luajit::LuaType t = L.GetType(i);
    return t == luajit::LuaType::String || t == luajit::LuaType::Number;
  };
  if (!isText(1)) return fail(L, "http.client.request: method must be string");
  if (!isText(2)) return fail(L, "http.client.request: url must be string");
  std::string method(L.ToStringView(1));
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";
  const std::string url(L.ToStringView(2));
  if (std::string why; !LoadCurl(&why)) return L.PushError("Request failed: cannot load libcurl: {}", why);

  CurlURL u;
  if (!u.u) return fail(L, "Request failed: out of memory");
  if (url.find('\0') != std::string::npos) return fail(L, "Invalid URL: the URL holds a NUL byte");
  if (CURLUcode rc = cu().url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return L.PushError("Invalid URL: {}", cu().url_strerror(rc));
  }
  const std::string scheme = u.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return L.PushError("Invalid URL: unsupported protocol scheme {}", text::quote(scheme));
  const std::string host = u.get(CURLUPART_HOST);
  if (host.empty()) return fail(L, "Invalid URL: no host in request URL");
  if (!kAllowRemoteHosts && host != "localhost" && host != "127.0.0.1") {
    return fail(L, "Remote connections are not allowed");
  }
  if (!isToken(method)) return L.PushError("Request failed: invalid method {}", text::quote(method));

  Headers headers;
  headers.emplace_back("User-Agent", kHTTPUserAgent);

  // Body: a string as it is, a table as JSON with a newline.
  const int nargs = L.GetTop();
  ByteBufferPtr body;
  bool hasBody = false;
  if (nargs >= 3 && !L.IsNil(3)) {
    body = runner::GetByteBuffer();
    if (isText(3)) {
      body->assign(L.ToStringView(3));
    } else if (L.IsTable(3)) {
      Result<HostValue> v = L.ToValue(3);
      if (!v.ok()) {
        runner::PutByteBuffer(std::move(body));
        return L.PushError("Failed to parse body table: {}", v.error().text());
      }
      if (!http::AppendJSON(*body, *v)) {
        runner::PutByteBuffer(std::move(body));
        return fail(L, "Failed to convert body to JSON: json: unsupported value: NaN or infinity");
      }
      body->push_back('\n');
      setHeader(headers, "Content-Type", "application/json");
    } else {
      runner::PutByteBuffer(std::move(body));
      return fail(L, "Body must be a string or table");
    }
    hasBody = true;
  }
  struct BufferBack {
    ByteBufferPtr& b;
    ~BufferBack() { runner::PutByteBuffer(std::move(b)); }
  } bodyBack{body};

  int timeout = kHTTPDefaultTimeoutSeconds;
  std::string extraQuery;  // "&name=value" for each added parameter
  if (nargs >= 4 && L.IsTable(4)) {
    L.GetField(4, "headers");  // [.. headers?]
    if (L.IsTable(-1)) {
      const int t = L.GetTop();
      L.PushNil();
      while (L.Next(t)) {  // [.. headers key value]
        if (L.GetType(-2) == luajit::LuaType::String && L.GetType(-1) == luajit::LuaType::String) {
          std::string_view name = L.ToStringView(-2);
          std::string_view value = L.ToStringView(-1);
          if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            return L.PushError("Request failed: invalid header field {}", text::quote(name));
          }
          setHeader(headers, name, value);
        }
        L.Pop(1);
      }
    }
    L.Pop(1);
    L.GetField(4, "timeout");
    if (L.GetType(-1) == luajit::LuaType::Number) {
      const double d = L.ToNumber(-1);
      if (d > 0) timeout = d >= kHTTPMaxTimeoutSeconds ? kHTTPMaxTimeoutSeconds : static_cast<int>(d);
    }
    L.Pop(1);
    L.GetField(4, "query");
    if (L.IsTable(-1)) {
      const int t = L.GetTop();
      std::string value;
      L.PushNil();
      while (L.Next(t)) {
        if (L.GetType(-2) == luajit::LuaType::String && queryValue(L, L.GetTop(), value)) {
          extraQuery.push_back('&');
          appendQueryEscaped(extraQuery, L.ToStringView(-2));
          extraQuery.push_back('=');
          appendQueryEscaped(extraQuery, value);
        }
        L.Pop(1);
      }
    }
    L.Pop(1);
  }
  if (timeout <= 0) return fail(L, timeoutMessage(timeout));

  // The URL goes out as the script wrote it, the added parameters after its own (and before
  // a fragment, which is never sent).
  std::string target = url;
  if (!extraQuery.empty()) {
    const size_t hash = target.find('#');
    const size_t qmark = target.find('?');
    const size_t at = hash == std::string::npos ? target.size() : hash;
    if (qmark == std::string::npos || qmark > at) {
      extraQuery[0] = '?';
    } else if (qmark + 1 == at || target[at - 1] == '&') {
      extraQuery.erase(0, 1);
    }
    target.insert(at, extraQuery);
  }

  const bool getOrHead = method == "GET" || method == "HEAD";
  if (!getOrHead && !findHeader(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/octet-stream");
  CurlList list;
  for (const auto& [n, v] : headers) list.add(v.empty() ? n + ";" : n + ": " + v);
  // curl's own additions are not wanted: headers go out as the script set them.
  if (!findHeader(headers, "Accept")) list.add("Accept:");
  if (!findHeader(headers, "Expect")) list.add("Expect:");
  if (getOrHead && !findHeader(headers, "Content-Type")) list.add("Content-Type:");

  Exchange x;
  x.body = runner::GetByteBuffer();
  struct ResponseBack {
    ByteBufferPtr& b;
    ~ResponseBack() { runner::PutByteBuffer(std::move(b)); }
  } responseBack{x.body};

  Client& c = client();
  std::shared_lock<std::shared_mutex> shareLock;
  HTTPClientOptions opts;
  CURL* h = c.take(shareLock, opts);
  if (!h) return fail(L, "Request failed: cannot create a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  cu().easy_setopt(h, CURLOPT_URL, target.c_str());
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(h, CURLOPT_PROXY, "");  // environment proxies are not followed
  cu().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout) * 1000);
  cu().easy_setopt(h, CURLOPT_MAXCONNECTS, kHTTPMaxKeptConnections);
  cu().easy_setopt(h, CURLOPT_MAXAGE_CONN, opts.idleSeconds);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) cu().easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, &x);
  cu().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  cu().easy_setopt(h, CURLOPT_HEADERDATA, &x);
  if (method == "HEAD") {
    cu().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !hasBody) {
    cu().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method states its body's length, also an empty one.
    cu().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hasBody ? body->size() : 0));
    cu().easy_setopt(h, CURLOPT_POSTFIELDS, hasBody ? body->data() : "");
    cu().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = cu().easy_perform(h);
  long status = 0;
  cu().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.give(h);
  shareLock.unlock();

  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(L, timeoutMessage(timeout));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.truncated)) {
    return L.PushError("Request failed: {}", errbuf[0] ? errbuf : cu().easy_strerror(rc));
  }

  if (status == 0) status = 200;
  const int code = static_cast<int>(status);
  L.CreateTable(0, 8);  // [.. response]
  const int t = L.GetTop();
  L.PushNumber(code);
  L.SetField(t, "status");
  L.PushString(statusText(code));
  L.SetField(t, "status_text");
  L.PushString(*x.body);
  L.SetField(t, "body");
  const std::string* type = findHeader(x.headers, "Content-Type");
  if (std::string_view(type ? *type : "text/plain; charset=utf-8").find("application/json") != std::string_view::npos) {
    setJSONField(L, *x.body);
  }
  L.CreateTable(0, static_cast<int>(x.headers.size()));
  for (const auto& [n, v] : x.headers) {
    L.PushString(v);
    L.SetField(-2, n);  // a repeated name: the last value wins
  }
  L.SetField(t, "headers");
  L.PushBoolean(code >= 200 && code <= 299);
  L.SetField(t, "ok");
  if (x.truncated) {
    L.PushBoolean(true);
    L.SetField(t, "truncated");
  }
  return 1;
}

void ConfigureHTTPClient(const HTTPClientOptions& options) {
  if (LoadCurl()) client().configure(options);
}

Error RegisterHTTPFunctions(luajit::State& L) { return L.RegisterHostFunction("__http_request", httpRequest); }

}  // namespace lualibs
