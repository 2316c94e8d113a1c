// The session manager with fake requests: cookies in, Set-Cookie out, what the store holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sessions/manager.h"
#include "sessions/session_id.h"
#include "sessions/values.h"
#include "test_helpers.h"

namespace {

using sessions::SessionManager;
using sessions::SessionPtr;
using sessions_test::ClockShift;

// An empty header string adds no Cookie header at all, which differs from sending a Cookie header
// with an empty value.
http::Request requestWithCookie(std::string_view header) {
  http::Request req;
  req.method = "GET";
  req.path = "/";
  if (!header.empty()) req.headers.emplace_back("Cookie", std::string(header));
  return req;
}

// The Set-Cookie headers of a response, each split into its name=value and attributes.
struct SetCookie {
  std::string name, value;
  std::map<std::string, std::string> attrs;  // attribute name -> value ("" for flags)
};

// Parses by hand: the part before the first semicolon is the cookie itself, later parts are
// attributes. "sid=Ab; Path=/; HttpOnly" gives name "sid", value "Ab" and attrs {path: "/",
// httponly: ""}. Attribute names are lowercased so the tests can look them up in one spelling;
// values keep their case.
std::vector<SetCookie> setCookies(const http::Response& resp) {
  std::vector<SetCookie> out;
  for (const auto& [name, value] : resp.headers) {
    if (name != "Set-Cookie") continue;
    SetCookie c;
    std::string_view rest = value;
    bool first = true;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // The last part has no semicolon after it, so rest must become empty to end the loop.
      // Without this case npos + 1 would wrap to 0 and the same text would be parsed forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      // Splits at the first equals sign, so a value may contain more of them: "Path=/aSet-Cookie:
      // x=1" keeps "/aSet-Cookie: x=1" whole, which the header injection test relies on.
      size_t eq = part.find('=');
      std::string k(part.substr(0, eq));
      std::string v(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (first) {
        c.name = k;
        c.value = v;
        first = false;
      } else {
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast.
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.attrs[k] = v;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Checks length and alphabet and nothing else. A well-formed ID may still be unknown to the store,
// so tests that care ask Store().Has as well.
bool isSessionID(std::string_view id) {
  if (id.size() != sessions::kSessionIDLength) return false;
  for (char c : id) {
    if (sessions::kSessionIDAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

class ManagerTest : public ::testing::Test {
 protected:
  SessionManager m{16};
  ClockShift clock;

  // at() throws for an unknown key, so a misspelt counter name fails the test instead of reading
  // as zero.
  uint64_t stat(const char* key) { return m.GetCacheStats().at(key); }

  // One request as the front end runs it: load, let the script change things, store + cookie.
  template <class F>
  std::string request(std::string_view cookieHeader, F&& script, http::Response* out = nullptr) {
    http::Request req = requestWithCookie(cookieHeader);
    SessionPtr s = m.GetSessionFromRequest(req);
    script(*s);
    http::Response resp;
    m.ApplySessionCookie(resp, *s);
    if (out) *out = resp;
    return s->ID;
  }
  std::string request(std::string_view cookieHeader, http::Response* out = nullptr) {
    return request(cookieHeader, [](sessions::Session&) {}, out);
  }
  // A script that gives the session something to keep.
  static void remember(sessions::Session& s) { s.Set("user", "ada"); }
};

TEST_F(ManagerTest, RequestWithoutCookieGetsANewSessionAndTheDefaultCookieButStoresNothing) {
  http::Response resp;
  std::string id = request("", &resp);
  EXPECT_TRUE(isSessionID(id)) << id;
  auto cookies = setCookies(resp);
  ASSERT_EQ(cookies.size(), 1u);
  const SetCookie& c = cookies[0];
  EXPECT_EQ(c.name, "QuillmireSID");
  EXPECT_EQ(c.value, id);
  EXPECT_EQ(c.attrs, (std::map<std::string, std::string>{{"path", "/"}, {"max-age", "86400"}, {"httponly", ""}, {"samesite", "Lax"}}));
  // An empty session is not worth a place in the bounded store; it is stored with its first value.
  EXPECT_EQ(stat("entries"), 0u);
  EXPECT_EQ(stat("sets"), 0u);
  EXPECT_FALSE(m.Store().Has(id));
  // The client comes back with the unstored ID: it keeps it, and its first value stores it.
  EXPECT_EQ(request("QuillmireSID=" + id, remember), id);
  EXPECT_EQ(m.GetSession(id)->Get("user"), HostValue("ada"));
  EXPECT_EQ(stat("entries"), 1u);
}

// Cookieless traffic of any volume leaves the sessions that hold something where they are.
TEST_F(ManagerTest, AnonymousRequestsNeverEvictSessionsThatHoldData) {
  const std::string user = request("", remember);
  const std::string flashed = request("", [](sessions::Session& s) { s.Flash("notice", "saved"); });
  for (int i = 0; i < 20000; ++i) request("");  // far more than the 16 sessions the store holds
  EXPECT_EQ(m.GetSession(user)->Get("user"), HostValue("ada"));
  EXPECT_TRUE(m.Store().Has(flashed));
  // Once its flash has been shown and nothing else is left, a session leaves the store.
  request("QuillmireSID=" + flashed, [](sessions::Session& s) { s.AdvanceFlash(); });
  EXPECT_FALSE(m.Store().Has(flashed));
  // And so does one whose data is cleared.
  request("QuillmireSID=" + user, [](sessions::Session& s) { s.Clear(); });
  EXPECT_FALSE(m.Store().Has(user));
  EXPECT_EQ(stat("entries"), 0u);
}

TEST_F(ManagerTest, StatsAfterOneNewSessionOnAnEmptyStore) {
  SessionPtr s = m.CreateSession();
  EXPECT_EQ(m.GetCacheStats().at("entries"), 0u);
  s->Set("k", 1);
  http::Response resp;
  m.ApplySessionCookie(resp, *s);
  auto st = m.GetCacheStats();
  EXPECT_EQ(st.size(), 6u);
  EXPECT_EQ(st.at("entries"), 1u);
  EXPECT_EQ(st.at("sets"), 1u);
  EXPECT_EQ(st.at("gets"), 0u);
  EXPECT_EQ(st.at("misses"), 0u);
  EXPECT_EQ(st.at("bytes"), 21u + s->Marshal()->size() + 4u);  // key + record + entry header
  EXPECT_EQ(st.at("max_bytes"), 16u * 4096u);
}

// Capacities of 0 and -5 both fall back to 10000 sessions, a budget of 40960000 bytes, while a
// positive 3 is taken as given and yields 12288.
TEST(ManagerCapacity, ZeroOrNegativeMeansTenThousandSessions) {
  for (int64_t cap : {0, -5}) {
    SessionManager m(cap);
    EXPECT_EQ(m.GetCacheStats().at("max_bytes"), 10000u * 4096u);
  }
  EXPECT_EQ(sessions::NewSessionManager(3)->GetCacheStats().at("max_bytes"), 3u * 4096u);
}

TEST_F(ManagerTest, UnknownOrEmptyIDsGetANewSession) {
  for (const char* header : {"QuillmireSID=doesnotexist123456789ab", "QuillmireSID=madeUpButWellFormed21",
                             "QuillmireSID=", "other=1", "QuillmireSID"}) {
    SCOPED_TRACE(header);
    http::Response resp;
    std::string id = request(header, &resp);
    EXPECT_TRUE(isSessionID(id));
    EXPECT_NE(id, "doesnotexist123456789ab");
    EXPECT_NE(id, "madeUpButWellFormed21");
    EXPECT_FALSE(m.Store().Has(id)) << "empty until it holds something";
  }
}

TEST_F(ManagerTest, SameCookieTwiceWithoutChangesWritesNothing) {
  http::Response first, second;
  std::string id = request("", remember, &first);
  const uint64_t sets = stat("sets");
  std::string again = request("QuillmireSID=" + id, &second);
  std::string third = request("a=b; QuillmireSID=" + id + "; c=d", &second);
  EXPECT_EQ(again, id);
  EXPECT_EQ(third, id);
  EXPECT_EQ(stat("sets"), sets);
  EXPECT_EQ(setCookies(second).at(0).value, id);
}

TEST_F(ManagerTest, ChangedSessionIsStoredAndSeenByTheNextRequest) {
  std::string id = request("", [](sessions::Session& s) { s.Set("user", 42); });
  // Goes back through the manager by ID, so the value must have survived being stored and loaded.
  // A session just loaded counts as clean.
  SessionPtr back = m.GetSession(id);
  EXPECT_EQ(back->ID, id);
  EXPECT_EQ(back->Get("user"), HostValue(42));
  EXPECT_FALSE(back->IsDirty());
}

TEST_F(ManagerTest, ExpiredSessionIsDeletedAndReplaced) {
  // Stored times are whole seconds: a session made late in a second would reach its expiry a
  // moment after the clock is set one second short of it. Start at the turn of a second.
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::this_thread::sleep_until(second + std::chrono::seconds(1));
  std::string id = request("", remember);
  clock.set(86399);
  EXPECT_EQ(request("QuillmireSID=" + id), id);
  clock.set(86401);
  std::string fresh = request("QuillmireSID=" + id, remember);
  EXPECT_NE(fresh, id);
  EXPECT_FALSE(m.Store().Has(id));
  EXPECT_TRUE(m.Store().Has(fresh));
}

TEST_F(ManagerTest, UndecodableOrMisfiledRecordIsDeletedAndReplaced) {
  SessionPtr other = sessions::NewSession("someone-elses-id-xxxx", 3600);
  const std::string misfiled = *other->Marshal();
  const std::string valid = *m.CreateSession()->Marshal();
  const std::string records[] = {"", "\x05garbage", valid.substr(0, valid.size() - 1), misfiled};
  int n = 0;
  for (const std::string& record : records) {
    SCOPED_TRACE(n);
    const std::string id = fmt::format("broken-record-{:08d}", n++);
    m.Store().Set(id, record);
    std::string fresh = request("QuillmireSID=" + id, remember);
    EXPECT_NE(fresh, id);
    EXPECT_FALSE(m.Store().Has(id));
    EXPECT_TRUE(m.Store().Has(fresh));
  }
}

TEST_F(ManagerTest, OversizedSessionKeepsThePreviousVersionSilently) {
  std::string id = request("", [](sessions::Session& s) { s.Set("small", "kept"); });
  http::Response resp;
  std::string same = request(
      "QuillmireSID=" + id,
      [](sessions::Session& s) {
        s.Set("small", "changed");
        // Both changes belong to one record. When that record is refused as too large, the small
        // change is lost with the big one and the earlier record stays as it was.
        s.Set("big", std::string(5000, 'x'));
      },
      &resp);
  EXPECT_EQ(same, id);
  EXPECT_EQ(setCookies(resp).at(0).value, id) << "the cookie is still sent";
  SessionPtr back = m.GetSession(id);
  EXPECT_EQ(back->Get("small"), HostValue("kept"));
  EXPECT_TRUE(back->Get("big").isNil());
}

// Since the mark is cleared either way, a caller cannot use IsDirty afterwards to learn whether
// the store accepted the session.
TEST_F(ManagerTest, ApplyClearsTheDirtyMarkEvenWhenStoringFails) {
  SessionPtr s = m.CreateSession();
  s->Set("big", std::string(5000, 'x'));
  http::Response resp;
  m.ApplySessionCookie(resp, *s);
  EXPECT_FALSE(s->IsDirty());
}

TEST_F(ManagerTest, CookieOptionsApplyToCookiesLookupsAndLifetimes) {
  m.SetCookieOptions("sid", "/app//x/../y/", "example.com", true, false, 3600);
  http::Response resp;
  std::string id = request("", remember, &resp);
  auto c = setCookies(resp).at(0);
  EXPECT_EQ(c.name, "sid");
  EXPECT_EQ(c.attrs, (std::map<std::string, std::string>{
                         {"path", "/app/y/"}, {"domain", "example.com"}, {"max-age", "3600"}, {"secure", ""}, {"samesite", "Lax"}}));
  // The old cookie name no longer finds the session; the new one does.
  EXPECT_NE(request("QuillmireSID=" + id), id);
  EXPECT_EQ(request("sid=" + id), id);
  clock.set(3601);
  EXPECT_NE(request("sid=" + id), id);

  const sessions::CookieOptions opts = m.GetCookieOptions();
  EXPECT_EQ(opts.name, "sid");
  EXPECT_EQ(opts.maxAge, 3600);
}

TEST_F(ManagerTest, TheSameSessionCookieFollowsOptionChangesAndOtherManagers) {
  // The rendered header is reused between requests: a change of options, or another manager
  // on the same thread, must still show at once.
  SessionPtr s = m.CreateSession();
  // Each call uses a fresh response, so the header at index 0 is the one just rendered.
  auto cookieOf = [&](sessions::SessionManager& mgr) {
    http::Response resp;
    mgr.ApplySessionCookie(resp, *s);
    return resp.headers.at(0).second;
  };
  const std::string before = cookieOf(m);
  EXPECT_EQ(cookieOf(m), before);
  m.SetCookieOptions("QuillmireSID", "/shop", "", true, true, 60);
  // Compares the exact text, so attribute order matters here. An empty domain leaves the Domain
  // attribute out.
  EXPECT_EQ(cookieOf(m), "QuillmireSID=" + s->ID + "; Path=/shop; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
  sessions::SessionManager other(10);
  other.SetCookieOptions("other", "/", "", false, false, 5);
  EXPECT_EQ(cookieOf(other), "other=" + s->ID + "; Path=/; Max-Age=5; SameSite=Lax");
  // Returning to the first manager must bring its own options back. A reused header matched by
  // session ID alone would still show "other=" here.
  EXPECT_EQ(cookieOf(m), "QuillmireSID=" + s->ID + "; Path=/shop; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(ManagerTest, CookieOptionsCannotInjectHeaders) {
  // Semicolons and line breaks are dropped from the options, so "s\r\nid" becomes "sid" and the
  // path becomes the single value "/aSet-Cookie: x=1". The domain tries to add a Secure attribute
  // the same way.
  m.SetCookieOptions("s\r\nid", "/a;\r\nSet-Cookie: x=1", "ex\nample.com; Secure", false, true, 60);
  http::Response resp;
  request("", &resp);
  ASSERT_EQ(resp.headers.size(), 1u);
  const std::string& header = resp.headers[0].second;
  EXPECT_EQ(header.find('\r'), std::string::npos);
  EXPECT_EQ(header.find('\n'), std::string::npos);
  auto c = setCookies(resp).at(0);
  EXPECT_EQ(c.name, "sid");
  EXPECT_EQ(c.attrs.count("secure"), 0u);
  EXPECT_EQ(c.attrs.at("path"), "/aSet-Cookie: x=1");
}

TEST_F(ManagerTest, AnEmptyCookieNameFallsBackToTheDefault) {
  // This name consists entirely of characters that are removed, so nothing is left and the default
  // takes over. An empty path likewise becomes "/".
  m.SetCookieOptions(" ;\r\n", "", "", false, true, 60);
  http::Response resp;
  request("", &resp);
  auto c = setCookies(resp).at(0);
  EXPECT_EQ(c.name, "QuillmireSID");
  EXPECT_EQ(c.attrs.at("path"), "/");
}

TEST_F(ManagerTest, OneSessionCookiePerResponse) {
  SessionPtr s = m.CreateSession();
  http::Response resp;
  m.ApplySessionCookie(resp, *s);
  m.ApplySessionCookie(resp, *s);
  EXPECT_EQ(setCookies(resp).size(), 1u);
}

// A regenerated session keeps its values and flash under a new ID; the old ID no longer finds
// anything, and the response carries the new one.
TEST_F(ManagerTest, RegeneratedSessionMovesToANewID) {
  const std::string old = request("", [](sessions::Session& s) {
    s.Set("user", HostValue("ada"));
    s.Flash("notice", HostValue("hi"));
  });
  http::Response resp;
  std::string fresh;
  request("QuillmireSID=" + old, [&](sessions::Session& s) {
    // Regenerating inside the script puts it before the store-and-cookie step, so the response
    // already carries the new ID.
    m.RegenerateID(s);
    fresh = s.ID;
  }, &resp);
  EXPECT_TRUE(isSessionID(fresh)) << fresh;
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(m.Store().Has(old));
  auto cookies = setCookies(resp);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].value, fresh);

  SessionPtr moved = m.GetSession(fresh);
  EXPECT_EQ(moved->ID, fresh);
  EXPECT_EQ(moved->Get("user"), HostValue("ada"));
  // GetFlash looks at the current request's messages and then the older ones, so it finds the
  // message in whichever of the two it now sits.
  EXPECT_EQ(moved->GetFlash("notice"), HostValue("hi"));
  // Looking up a missing ID yields a new session rather than nothing, so absence shows as a
  // different ID.
  EXPECT_NE(m.GetSession(old)->ID, old);
}

TEST_F(ManagerTest, AnUnreadSessionEndsAsLoadingItAndLeavingItAloneWould) {
  // A request whose script never looked at its session is finished by ApplyUnreadSession, which
  // skips the decoding where it can. For every state the store can be in, the cookie and the
  // store must come out as a load, a flash advance and ApplySessionCookie leave them.
  const sessions::Time now = sessions::Now();
  auto record = [&](std::string_view id, auto fill) {
    SessionPtr s = sessions::NewSession(id, 3600);
    fill(*s);
    return *s->Marshal();
  };
  const std::string issued = sessions::GenerateSessionID();
  struct Case {
    const char* name;
    std::string cookie;  // the ID the request sends
    std::string stored;  // what the store holds under it; empty: nothing
  };
  const Case cases[] = {
      {"plain values", "plain-values-xxxxxxxxx", record("plain-values-xxxxxxxxx", [](sessions::Session& s) {
         s.Set("user", HostValue("ada"));
         s.Set("n", HostValue(int64_t{3}));
         s.Set("ok", HostValue(true));
         s.Set("f", HostValue(1.5));
         s.Set("none", HostValue());
       })},
      {"a table value", "table-value-xxxxxxxxxx", record("table-value-xxxxxxxxxx", [](sessions::Session& s) {
         s.Set("cart", HostValue(Map{{"apples", HostValue(int64_t{2})}}));
       })},
      {"a flash message", "flash-message-xxxxxxxx", record("flash-message-xxxxxxxx", [](sessions::Session& s) {
         s.Set("user", HostValue("ada"));
         s.Flash("notice", HostValue("saved"));
       })},
      {"an old flash message only", "old-flash-only-xxxxxxx", record("old-flash-only-xxxxxxx", [](sessions::Session& s) {
         s.Flash("notice", HostValue("saved"));
         s.AdvanceFlash();
       })},
      {"expired", "expired-session-xxxxxx", record("expired-session-xxxxxx", [&](sessions::Session& s) {
         s.Set("user", HostValue("ada"));
         s.Expiry = now - std::chrono::seconds(10);
       })},
      {"filed under another ID", "misfiled-record-xxxxxx", record("someone-elses-id-xxxxx", remember)},
      {"undecodable", "undecodable-record-xxx", "\x05garbage"},
      {"cut short", "cut-short-record-xxxxx", record("cut-short-record-xxxxx", remember).substr(0, 30)},
      {"issued, not stored", issued, ""},
      {"unknown", "unknown-session-id-xxx", ""},
      {"no cookie", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManager loading{16}, unread{16};
    for (SessionManager* mgr : {&loading, &unread}) {
      if (!c.stored.empty()) mgr->Store().Set(c.cookie, c.stored);
    }
    const http::Request req = requestWithCookie(c.cookie.empty() ? "" : "QuillmireSID=" + c.cookie);
    http::Response want, got;
    SessionPtr s = loading.GetSessionFromRequest(req);
    s->AdvanceFlash();
    ASSERT_FALSE(loading.ApplySessionCookie(want, *s));
    ASSERT_FALSE(unread.ApplyUnreadSession(req, got));

    const std::vector<SetCookie> wantCookie = setCookies(want), gotCookie = setCookies(got);
    ASSERT_EQ(wantCookie.size(), 1u);
    ASSERT_EQ(gotCookie.size(), 1u);
    // A new ID is random: what must agree is whether the request's own was kept.
    EXPECT_EQ(gotCookie[0].value == c.cookie, wantCookie[0].value == c.cookie) << gotCookie[0].value;
    EXPECT_TRUE(isSessionID(gotCookie[0].value) || gotCookie[0].value == c.cookie) << gotCookie[0].value;
    EXPECT_EQ(gotCookie[0].attrs, wantCookie[0].attrs);

    EXPECT_EQ(unread.Store().Has(c.cookie), loading.Store().Has(c.cookie));
    EXPECT_EQ(unread.GetCacheStats().at("entries"), loading.GetCacheStats().at("entries"));
    if (loading.Store().Has(c.cookie)) {
      SessionPtr a = *sessions::Unmarshal(*loading.Store().Get(c.cookie));
      SessionPtr b = *sessions::Unmarshal(*unread.Store().Get(c.cookie));
      for (auto [x, y] : {std::pair{&a->Data, &b->Data}, {&a->FlashData, &b->FlashData}, {&a->OldFlash, &b->OldFlash}}) {
        EXPECT_TRUE(sessions::deepEqual(HostValue(*x), HostValue(*y)));
      }
    }
  }
}

// 2000 IDs of 21 characters are 42000 draws over 64 letters, about 656 per letter. With even draws
// a letter that never appears is practically impossible, so 64 distinct characters is a stable
// check.
TEST(SessionIDs, UseTheWholeAlphabetAndDoNotRepeat) {
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = sessions::GenerateSessionID();
    ASSERT_TRUE(isSessionID(id)) << id;
    ids.insert(id);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(seen.size(), 64u);
}

// An issued ID is recognised without being stored; any change to it, or an ID of the same
// form made up elsewhere, is not.
TEST(SessionIDs, IssuedOnesAreRecognisedAndAlteredOrMadeUpOnesAreNot) {
  int forgedAccepted = 0;
  for (int i = 0; i < 500; ++i) {
    const std::string id = sessions::GenerateSessionID();
    ASSERT_TRUE(sessions::IsIssuedSessionID(id)) << id;
    for (size_t pos : {size_t{0}, size_t{15}, size_t{16}, size_t{20}}) {
      std::string altered = id;
      altered[pos] = altered[pos] == 'a' ? 'b' : 'a';
      forgedAccepted += sessions::IsIssuedSessionID(altered);
    }
  }
  EXPECT_EQ(forgedAccepted, 0);
  EXPECT_FALSE(sessions::IsIssuedSessionID("unknown-session-id-xx"));
  EXPECT_FALSE(sessions::IsIssuedSessionID(""));
  EXPECT_FALSE(sessions::IsIssuedSessionID(sessions::GenerateSessionID() + "x"));
}

// This instance is shared by the whole process. A test in the same binary that changed its cookie
// options would break these expectations.
TEST(GlobalManager, IsOneInstanceWithDefaultOptions) {
  SessionManager& a = sessions::GlobalSessionManager();
  EXPECT_EQ(&a, &sessions::GlobalSessionManager());
  const sessions::CookieOptions o = a.GetCookieOptions();
  EXPECT_EQ(o.name, "QuillmireSID");
  EXPECT_EQ(o.path, "/");
  EXPECT_EQ(o.domain, "");
  EXPECT_FALSE(o.secure);
  EXPECT_TRUE(o.httpOnly);
  EXPECT_EQ(o.maxAge, 86400);
  EXPECT_EQ(a.GetCacheStats().at("max_bytes"), 10000u * 4096u);
}

// Many threads create, load and store sessions at once while the cookie options change. Each
// thread's own sessions must read back exactly what it stored; a shared session is written by
// everyone and must stay decodable.
TEST(ManagerConcurrency, ParallelRequestsKeepTheirOwnData) {
  SessionManager m(1000);
  const std::string shared = [&] {
    SessionPtr s = m.CreateSession();
    s->Set("seed", 0);
    http::Response resp;
    m.ApplySessionCookie(resp, *s);
    return s->ID;
  }();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::thread optionsWriter([&] {
    bool flip = false;
    while (!stop.load()) {
      m.SetCookieOptions("QuillmireSID", flip ? "/" : "/x", "", flip, true, 86400);
      flip = !flip;
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::string> mine;
      for (int i = 0; i < kRounds; ++i) {
        http::Request req = requestWithCookie(i % 3 == 0 || mine.empty() ? "" : "QuillmireSID=" + mine.back());
        SessionPtr s = m.GetSessionFromRequest(req);
        if (mine.empty() || s->ID != mine.back()) mine.push_back(s->ID);
        s->Set("owner", t);
        s->Set("count", static_cast<int64_t>(i));
        s->Flash("note", Array{t, i});
        http::Response resp;
        m.ApplySessionCookie(resp, *s);
        if (resp.headers.size() != 1) failures++;

        SessionPtr sh = m.GetSession(shared);
        sh->Set(fmt::format("t{}", t), i);
        m.ApplySessionCookie(resp, *sh);
      }
      for (const std::string& id : mine) {
        SessionPtr s = m.GetSession(id);
        if (s->ID != id || s->Get("owner") != HostValue(t)) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  optionsWriter.join();
  EXPECT_EQ(failures.load(), 0);

  SessionPtr sh = m.GetSession(shared);
  EXPECT_EQ(sh->ID, shared);
  EXPECT_GE(sh->Data.size(), 1u);
  for (const auto& [key, value] : sh->Data) {
    EXPECT_TRUE(value.is<int64_t>()) << key;
  }
}

}  // namespace
