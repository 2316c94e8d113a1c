// JSON and templates for scripts, each measured in one LuaJIT state: the host functions behind
// json_native_decode / json_native_encode against lua-cjson, and the Lua json_decode /
// json_encode against dkjson, on a small API object (~1 KB) and a large document (~500 KB of
// objects, lists, escaped strings and numbers), and encoding a route's ~100-byte answer;
// render of a 2 KB page with a 20-item loop, its translation kept and made anew. cjson and
// dkjson come from Debian (lua-cjson, lua-dkjson) and load into the same state; their
// benchmarks are skipped where they are not installed.
#include <benchmark/benchmark.h>

#include <string>

#include "luajit/state.h"
#include "runner/embedded.h"
#include "runner/lualibs/util.h"
#include "runner/sandbox.h"

namespace {

// Needs json_native_encode to exist already, since it builds texts from docs with it. Either
// library may be absent: package.loadlib then returns nil, and pcall catches the error dofile
// raises, so the global cjson or dkjson stays nil for present() to find. The page's items take
// both branches of the template's stock test: stock is (i * 7) % 5, which is 0 for i = 5, 10, 15
// and 20, so four of the twenty rows read "sold out".
constexpr const char* kSetup = R"LUA(
local cjson_path = "/usr/lib/x86_64-linux-gnu/lua/5.1/cjson.so"
local open = package.loadlib(cjson_path, "luaopen_cjson")
cjson = open and open() or nil
local ok, dk = pcall(dofile, "/usr/share/lua/5.1/dkjson.lua")
dkjson = ok and dk or nil

-- The small document: one API answer.
local small = {
  id = 12345, name = "Ada Lovelace", email = "ada@example.com", active = true, score = 98.25,
  roles = { "admin", "editor", "viewer" },
  address = { street = "12 Analytical Way", city = "London", zip = "NW1 6XE", geo = { lat = 51.5237, lng = -0.1585 } },
  preferences = { theme = "dark", notifications = { email = true, sms = false, push = true }, language = "en-GB" },
  bio = "Wrote \"the first program\"\nfor the Analytical Engine.\tBorn 1815; d\195\169j\195\160 vu \226\130\172",
  history = {},
}
for i = 1, 12 do
  small.history[i] = { at = 1700000000 + i * 3600, action = "login", ok = i % 3 ~= 0 }
end

-- The large document: mixed records with escapes and numbers, about 500 KB as JSON.
local large = { generated = "2024-01-01T00:00:00Z", records = {} }
for i = 1, 1500 do
  large.records[i] = {
    id = i, uuid = string.format("%08x-%04x-4%03x-a%03x-%012x", i * 2654435761 % 4294967296, i % 65536, i % 4096, (i * 7) % 4096, i * 1103515245),
    title = "Record " .. i .. " \"quoted\" and \\ back\\slashed",
    body = "Line one\nLine two\twith tab; caf\195\169 " .. string.rep("lorem ipsum ", i % 5 + 1),
    price = i * 1.25 + 0.005, ratio = i / 7, count = i * 31 % 1000, flag = i % 2 == 0,
    tags = { "t" .. i % 10, "group" .. i % 3, "x" },
    dims = { w = i % 100, h = (i * 3) % 100, d = 0.5 },
  }
end

-- What a JSON route typically returns: a few members, a short list, one nested object.
local route = { ok = true, name = "bench", items = { 1, 2, 3, 4, 5 },
  user = { id = 42, email = "ada@example.com", roles = { "admin", "dev" } } }

local function sizes() return #json_native_encode(small), #json_native_encode(large) end
docs = { small = small, large = large, route = route }
texts = { small = json_native_encode(small), large = json_native_encode(large), route = json_native_encode(route) }
doc_sizes = { sizes() }

-- The page: a 2 KB template with a loop over 20 items.
local parts = { "<!doctype html><html><head><title>{{ title }}</title>",
  "<link rel=\"stylesheet\" href=\"/public/site.css\"></head><body>",
  "<header><nav><a href=\"/\">Home</a> <a href=\"/about\">About</a> <a href=\"/contact\">Contact</a></nav></header>",
  "<main><h1>{{ title }}</h1><p>Welcome back, {{ user.name }}. You have {{ #items }} items.</p>",
  "<table><thead><tr><th>#</th><th>Name</th><th>Price</th><th>Stock</th></tr></thead><tbody>",
  "{{ for i, item in ipairs(items) do }}<tr class=\"{{ i % 2 == 0 and 'even' or 'odd' }}\"><td>{{ i }}</td>",
  "<td><a href=\"/items/{{ item.id }}\">{{ item.name }}</a></td><td>{{ string.format('%.2f', item.price) }}</td>",
  "<td>{{ if item.stock > 0 then }}{{ item.stock }}{{ else }}sold out{{ end }}</td></tr>{{ end }}",
  "</tbody></table></main>" }
parts[#parts + 1] = "<footer>" .. string.rep("<p>Quillmire example footer text, plain and static. </p>", 16) .. "</footer></body></html>"
page = table.concat(parts)
page_env = { title = "Inventory & <stock>", user = { name = "Ada <admin>" }, items = {} }
for i = 1, 20 do
  page_env.items[i] = { id = i, name = "Item \"" .. i .. "\" & co", price = i * 3.5, stock = (i * 7) % 5 }
end
page_size = #page
)LUA";

// The state is built on the first call and then shared by all benchmarks here, so a global that
// one of them sets is still there for the next. A failure while building aborts the process, as no
// figure would mean anything without the setup.
luajit::State& benchState() {
  static luajit::State L = [] {
    luajit::State s = luajit::State::New();
    for (const auto& [name, source] : runner::embeddedModules()) {
      if (name == "util" || name == "json" || name == "render") {
        if (Error err = runner::loadModule(s, name, source, true)) std::abort();
      }
    }
    // Has to come before kSetup runs, because that script calls the native encoder while it builds
    // its texts.
    if (lualibs::RegisterUtilFunctions(s)) std::abort();
    if (Error err = s.DoString(kSetup)) {
      fprintf(stderr, "%s\n", err.text().c_str());
      std::abort();
    }
    return s;
  }();
  return L;
}

// Leaves the Lua stack as it found it: the value pushed for the nil test is popped again.
bool present(const char* global) {
  luajit::State& L = benchState();
  L.GetGlobal(global);
  const bool p = !L.IsNil(-1);
  L.Pop(1);
  return p;
}

// Runs body (a Lua function of the document or its text) once per iteration.
void run(benchmark::State& bs, const char* library, const std::string& body, const char* doc) {
  luajit::State& L = benchState();
  // A null library means the body needs nothing optional, so the test is skipped.
  if (library && !present(library)) {
    bs.SkipWithError((std::string(library) + " is not installed").c_str());
    return;
  }
  // For the body "json_native_decode(text)" and doc "small" the chunk reads: local doc, text =
  // docs.small, texts.small return function() json_native_decode(text) end. The document is
  // fetched once and held as an upvalue, so its table lookups stay out of the timing. Since doc is
  // pasted in as source, it must name a field of both docs and texts.
  if (Error err = L.LoadString("local doc, text = docs." + std::string(doc) + ", texts." + doc +
                               " return function() " + body + " end")) {
    bs.SkipWithError(err.text().c_str());
    return;
  }
  if (L.Call(0, 1)) return;
  // A call consumes the function on the stack, so a reference keeps it for pushing again on each
  // iteration.
  const int fn = L.Ref();
  // Each iteration also pays for one entry from C++ into Lua. That cost is the same whichever
  // library is measured, but weighs more on the small document than on the large one.
  for (auto _ : bs) {
    L.PushRef(fn);
    if (Error err = L.Call(0, 0)) {
      bs.SkipWithError(err.text().c_str());
      break;
    }
  }
  L.Unref(fn);
  L.GetGlobal(std::string("texts"));
  L.GetField(-1, std::string(doc));
  // The byte count comes from the native encoder's text, even when another library did the
  // encoding, so rates for the same document compare directly.
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations()) * L.GetTableLength(-1));
  L.Pop(2);
}

// JSON_BENCH(BM_Decode_Native, ...) defines and registers BM_Decode_Native_small and
// BM_Decode_Native_large. The last line has no semicolon because the place of use supplies it.
#define JSON_BENCH(name, library, body)                                                   \
  void name##_small(benchmark::State& bs) { run(bs, library, body, "small"); }           \
  void name##_large(benchmark::State& bs) { run(bs, library, body, "large"); }           \
  BENCHMARK(name##_small);                                                                \
  BENCHMARK(name##_large)

JSON_BENCH(BM_Decode_Native, nullptr, "json_native_decode(text)");
JSON_BENCH(BM_Decode_Cjson, "cjson", "cjson.decode(text)");
JSON_BENCH(BM_Encode_Native, nullptr, "json_native_encode(doc)");
JSON_BENCH(BM_Encode_Cjson, "cjson", "cjson.encode(doc)");
// Written out by hand, as the macro covers just the small and large documents.
void BM_Encode_Native_route(benchmark::State& bs) { run(bs, nullptr, "json_native_encode(doc)", "route"); }
BENCHMARK(BM_Encode_Native_route);
void BM_Encode_Cjson_route(benchmark::State& bs) { run(bs, "cjson", "cjson.encode(doc)", "route"); }
BENCHMARK(BM_Encode_Cjson_route);
JSON_BENCH(BM_Decode_Lua, nullptr, "json_decode(text)");
JSON_BENCH(BM_Decode_Dkjson, "dkjson", "dkjson.decode(text)");
JSON_BENCH(BM_Encode_Lua, nullptr, "json_encode(doc)");
JSON_BENCH(BM_Encode_Dkjson, "dkjson", "dkjson.encode(doc)");

// The page is the same string on every call, so a translation kept from an earlier call can serve
// again. "small" merely fills run's doc argument; the body uses neither doc nor text.
void BM_Render_Kept(benchmark::State& bs) { run(bs, nullptr, "render(page, page_env)", "small"); }
BENCHMARK(BM_Render_Kept);

// A text not seen before on every call: scanned, translated and compiled each time.
void BM_Render_New(benchmark::State& bs) {
  // The counter is a global in the shared state, so it goes on rising when the library calls this
  // function again with more iterations: the suffixes run 1, 2, 3 and do not start over. A counter
  // reset on each run would bring back texts already seen. Joining the page and the number is part
  // of the measured time.
  run(bs, nullptr, "counter = (counter or 0) + 1 render(page .. counter, page_env)", "small");
}
BENCHMARK(BM_Render_New);

}  // namespace
