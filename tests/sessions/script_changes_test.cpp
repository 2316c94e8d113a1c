// The session changes a script's response table asks for, applied without any HTTP around.
#include "sessions/script_changes.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "sessions/session.h"
#include "support/cases.h"

namespace {

using sessions::Session;

// One row describes a session before, what the script asked for, and the state expected afterwards
// in each of the places a change can reach.
struct ChangeCase {
  const char* name;
  Map data, oldFlash;           // the session before the changes
  Map changes, metadata;        // what the script left in __response.session and the metadata
  Map wantData, wantFlash, wantOldFlash;
  Map wantMetadata;             // what is left of the metadata for the response
  // gtest finds this by argument lookup and prints the row's name in failure messages instead of
  // its raw bytes.
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

HostValue s(const char* v) { return HostValue(v); }
// Wraps messages the way a script leaves them in the metadata, as a table under the key "flash".
Map flash(Map m) { return Map{{"flash", HostValue(std::move(m))}}; }

// Flash asked for by the script lands in wantFlash, while messages from before stay in
// wantOldFlash unless cleared. The markers are instructions and never become data: "__DELETE__"
// for the absent key "zz" does nothing, and "__clear_all" together with b = "new" leaves just b.
const ChangeCase kCases[] = {
    {"NothingAskedChangesNothing", {{"a", s("1")}}, {{"f", s("old")}}, {}, {},
     {{"a", s("1")}}, {}, {{"f", s("old")}}, {}},
    {"ValuesAreSetAndReplaced", {{"a", s("1")}}, {}, {{"a", s("2")}, {"b", HostValue(3)}}, {},
     {{"a", s("2")}, {"b", HostValue(3)}}, {}, {}, {}},
    {"DeleteMarkerRemovesTheKey", {{"a", s("1")}, {"b", s("2")}}, {}, {{"a", s("__DELETE__")}, {"zz", s("__DELETE__")}}, {},
     {{"b", s("2")}}, {}, {}, {}},
    {"ClearAllEmptiesValuesAndFlashBeforeTheOtherChanges", {{"a", s("1")}}, {{"f", s("old")}},
     {{"__clear_all", HostValue(true)}, {"b", s("new")}}, {},
     {{"b", s("new")}}, {}, {}, {}},
    {"FlashIsAddedAndTakenOutOfTheMetadata", {}, {}, {}, [] { Map m = flash({{"notice", s("Saved")}}); m["x"] = HostValue(1); return m; }(),
     {}, {{"notice", s("Saved")}}, {}, {{"x", HostValue(1)}}},
    {"FlashOfTheSameRequestSurvivesAClear", {{"a", s("1")}}, {{"f", s("old")}}, {{"__clear_all", HostValue(true)}},
     flash({{"notice", s("after clear")}}),
     {}, {{"notice", s("after clear")}}, {}, {}},
    {"AFlashThatIsNoTableIsDropped", {}, {}, {}, {{"flash", s("not a table")}},
     {}, {}, {}, {}},
};

class ScriptChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ScriptChanges, AreAppliedToTheSession) {
  const ChangeCase& c = GetParam();
  Session session;
  session.Data = c.data;
  session.OldFlash = c.oldFlash;
  // Copies, because the row is const and ApplyScriptChanges takes the flash table out of the
  // metadata it is given.
  Map changes = c.changes, metadata = c.metadata;
  std::vector<sessions::FlashFailure> failures = sessions::ApplyScriptChanges(session, changes, metadata);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(HostValue(session.Data), HostValue(c.wantData)) << text::toText(HostValue(session.Data));
  EXPECT_EQ(HostValue(session.FlashData), HostValue(c.wantFlash)) << text::toText(HostValue(session.FlashData));
  EXPECT_EQ(HostValue(session.OldFlash), HostValue(c.wantOldFlash)) << text::toText(HostValue(session.OldFlash));
  EXPECT_EQ(HostValue(metadata), HostValue(c.wantMetadata)) << text::toText(HostValue(metadata));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptChanges, ::testing::ValuesIn(kCases), support::CaseName());

// One bad message does not undo the rest: "good" is flashed, "kept" is set, and "bad" comes back
// as a failure carrying its key and error.
TEST(ScriptChangesFlash, AMessageTheSessionCannotHoldIsReportedAndTheRestStored) {
  Session session;
  Map changes{{"kept", s("yes")}};
  Map metadata = flash({{"bad", HostValue(IntKeyMap{{1, HostValue(1)}})}, {"good", s("ok")}});
  std::vector<sessions::FlashFailure> failures = sessions::ApplyScriptChanges(session, changes, metadata);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].key, "bad");
  // rfind with position 0 tests for a prefix, so the wording after "unsupported type" is left
  // open.
  EXPECT_EQ(failures[0].err.text().rfind("session.FlashSafe: unsupported type", 0), 0u) << failures[0].err.text();
  EXPECT_EQ(HostValue(session.FlashData), HostValue(Map{{"good", s("ok")}}));
  EXPECT_EQ(session.Get("kept"), s("yes"));
  EXPECT_TRUE(session.IsDirty());
  // The flash table leaves the metadata even though one of its messages was refused.
  EXPECT_TRUE(metadata.empty());
}

}  // namespace
