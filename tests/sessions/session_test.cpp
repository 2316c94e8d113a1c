// The session record: dirty tracking, flash lifetime, copies handed out, times and pooling.
#include <gtest/gtest.h>

#include <string>

#include "sessions/session.h"
#include "sessions/values.h"
#include "test_helpers.h"

namespace {

using sessions::Session;
using sessions::SessionPtr;
using sessions_test::ClockShift;

// The session is created with the fixture, before a test moves the clock, so the shifts below
// measure its age.
class SessionTest : public ::testing::Test {
 protected:
  SessionPtr s = sessions::NewSession("test-session-id", 3600);
  ClockShift clock;
};

TEST_F(SessionTest, NewSessionIsEmptyCleanAndExpiresAfterItsLifetime) {
  EXPECT_EQ(s->ID, "test-session-id");
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_FALSE(s->IsDirty());
  // Exact equality needs one clock reading for all three times; separate readings could differ
  // slightly.
  EXPECT_EQ(s->CreatedAt, s->UpdatedAt);
  EXPECT_EQ(s->CreatedAt, s->LastUsed);
  EXPECT_EQ(s->Expiry - s->CreatedAt, std::chrono::seconds(3600));
  clock.set(3599);
  EXPECT_FALSE(s->IsExpired());
  clock.set(3601);
  EXPECT_TRUE(s->IsExpired());
}

TEST_F(SessionTest, SetOfADeepEqualValueLeavesTheSessionClean) {
  // Writing to Data directly goes around Set and its dirty tracking, so the session is still clean
  // when the tested call comes.
  s->Data["cart"] = Map{{"items", Array{1, 2}}, {"owner", "ann"}};
  const auto before = s->UpdatedAt;
  clock.set(10);
  // Equality goes by content: key order does not matter, and an IntArray equals an Array holding
  // the same numbers. Such a Set changes neither the dirty mark nor UpdatedAt.
  s->Set("cart", Map{{"owner", "ann"}, {"items", IntArray{1, 2}}});
  EXPECT_FALSE(s->IsDirty());
  EXPECT_EQ(s->UpdatedAt, before);

  s->Set("cart", Map{{"owner", "ann"}, {"items", IntArray{1, 3}}});
  EXPECT_TRUE(s->IsDirty());
  EXPECT_GT(s->UpdatedAt, before);
  EXPECT_EQ(s->Data.at("cart").get<Map>().at("items"), HostValue(IntArray{1, 3}));
}

// 1.0 and 1 are equal as numbers but differ in kind, so the stored value is replaced and its type
// changes to an integer.
TEST_F(SessionTest, SetWithAnotherKindOfTheSameNumberIsAChange) {
  s->Data["n"] = 1.0;
  s->Set("n", 1);
  EXPECT_TRUE(s->IsDirty());
  EXPECT_TRUE(s->Data.at("n").is<int64_t>());
}

TEST_F(SessionTest, SetSafeAndFlashSafeRefuseInvalidValuesWithoutAChange) {
  // The unsupported map sits one level down, so validation has to look inside tables. The error
  // names the inner key "k", not the session key "x".
  const HostValue bad(Map{{"k", IntKeyMap{{1, 1}}}});
  Error err = s->SetSafe("x", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "session.SetSafe: invalid value for key \"k\": unsupported type: integer-keyed map");
  // SetTable reports its errors under the name SetSafe, so the text is the same as above.
  err = s->SetTable("x", bad.get<Map>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "session.SetSafe: invalid value for key \"k\": unsupported type: integer-keyed map");
  err = s->FlashSafe("x", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "session.FlashSafe: invalid value for key \"k\": unsupported type: integer-keyed map");
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_FALSE(s->IsDirty());

  EXPECT_FALSE(s->SetSafe("ok", StringArray{"a"}));
  EXPECT_FALSE(s->FlashSafe("msg", "hello"));
  EXPECT_TRUE(s->IsDirty());
  EXPECT_EQ(s->Data.count("ok"), 1u);
  EXPECT_EQ(s->FlashData.at("msg"), HostValue("hello"));
}

TEST_F(SessionTest, GettersHandOutCopies) {
  s->Data["t"] = Map{{"a", 1}};
  HostValue got = s->Get("t");
  got.get<Map>()["a"] = 2;
  std::optional<Map> table = s->GetTable("t");
  ASSERT_TRUE(table);
  (*table)["b"] = 3;
  Map all = s->GetAll();
  // Changes a table nested inside the returned map, so a copy of the outer map alone would not
  // pass the check below.
  all["t"].get<Map>()["c"] = 4;
  EXPECT_EQ(s->Data.at("t"), HostValue(Map{{"a", 1}}));
  EXPECT_TRUE(s->Get("missing").isNil());
}

TEST_F(SessionTest, GetTableOnlyForTables) {
  s->Data["str"] = "x";
  s->Data["list"] = Array{1};
  // A StringMap counts as a table and is returned converted to a Map; a list does not.
  s->Data["smap"] = StringMap{{"k", "v"}};
  EXPECT_FALSE(s->GetTable("str"));
  EXPECT_FALSE(s->GetTable("list"));
  EXPECT_FALSE(s->GetTable("missing"));
  ASSERT_TRUE(s->GetTable("smap"));
  EXPECT_EQ(*s->GetTable("smap"), (Map{{"k", "v"}}));
}

// Old flash is the lowest layer, then data, then new flash. So "a" comes from flash over data, "c"
// from data over old flash, and "b" from old flash alone.
TEST_F(SessionTest, GetAllLayersDataFlashAndOldFlash) {
  s->Data["a"] = "data";
  s->Data["c"] = "data";
  s->FlashData["a"] = "flash";
  s->OldFlash["b"] = "old";
  s->OldFlash["c"] = "old";
  Map all = s->GetAll();
  EXPECT_EQ(all, (Map{{"a", "flash"}, {"b", "old"}, {"c", "data"}}));
}

TEST_F(SessionTest, FlashLookupsPreferThisRequestsMessages) {
  s->FlashData["x"] = "new";
  s->OldFlash["x"] = "old";
  s->OldFlash["y"] = "old-y";
  EXPECT_EQ(s->GetFlash("x"), HostValue("new"));
  EXPECT_EQ(s->GetFlash("y"), HostValue("old-y"));
  EXPECT_TRUE(s->GetFlash("z").isNil());
  EXPECT_TRUE(s->HasFlash("x"));
  EXPECT_TRUE(s->HasFlash("y"));
  EXPECT_FALSE(s->HasFlash("z"));
  EXPECT_EQ(s->GetAllFlash(), (Map{{"x", "new"}, {"y", "old-y"}}));
}

TEST_F(SessionTest, FlashMarksDirtyAndAdvanceMovesItOneStep) {
  s->Flash("success", "saved");
  EXPECT_TRUE(s->IsDirty());
  // Cleared so that the next dirty check can be credited to AdvanceFlash and not to Flash.
  s->ResetDirty();
  const auto updated = s->UpdatedAt;
  clock.set(20);

  s->AdvanceFlash();  // next request: the message becomes visible
  EXPECT_TRUE(s->IsDirty());
  // Moving messages marks the session dirty without counting as an update of its contents.
  EXPECT_EQ(s->UpdatedAt, updated);
  EXPECT_TRUE(s->FlashData.empty());
  EXPECT_EQ(s->OldFlash, (Map{{"success", "saved"}}));
  s->ResetDirty();

  // FlashData is empty by now, so this step merely drops the old messages and leaves the session
  // clean.
  s->AdvanceFlash();  // the request after: gone, and nothing new to move
  EXPECT_TRUE(s->OldFlash.empty());
  EXPECT_FALSE(s->IsDirty());
}

// With no flash the call does nothing. Otherwise it marks the session dirty, yet like AdvanceFlash
// leaves UpdatedAt alone.
TEST_F(SessionTest, ClearFlashOnlyWhenThereIsSomething) {
  s->ClearFlash();
  EXPECT_FALSE(s->IsDirty());
  s->OldFlash["a"] = 1;
  const auto updated = s->UpdatedAt;
  clock.set(20);
  s->ClearFlash();
  EXPECT_TRUE(s->IsDirty());
  EXPECT_TRUE(s->OldFlash.empty());
  EXPECT_EQ(s->UpdatedAt, updated);
}

TEST_F(SessionTest, ClearAndDeleteChangeDataOnly) {
  s->Data["a"] = 1;
  s->Data["b"] = 2;
  s->FlashData["f"] = "keep";
  s->Delete("a");
  EXPECT_EQ(s->Data.count("a"), 0u);
  EXPECT_TRUE(s->IsDirty());
  s->ResetDirty();
  // Unlike Set with an equal value, Delete marks the session dirty even when the key was never
  // there.
  s->Delete("never-there");
  EXPECT_TRUE(s->IsDirty());
  s->ResetDirty();
  s->Clear();
  EXPECT_TRUE(s->Data.empty());
  EXPECT_EQ(s->FlashData.size(), 1u);
  EXPECT_TRUE(s->IsDirty());
  // IsEmpty takes flash into account too, so the remaining message keeps it false after Clear.
  EXPECT_FALSE(s->IsEmpty());
}

TEST_F(SessionTest, LastUsedMovesOnlyAfterFiveSecondsAndIsNotAChange) {
  const auto first = s->LastUsed;
  clock.set(4);
  s->UpdateLastUsed();
  EXPECT_EQ(s->LastUsed, first);
  clock.set(6);
  s->UpdateLastUsed();
  // At least six seconds, since real time also passes on top of the shift.
  EXPECT_GE(s->LastUsed - first, std::chrono::seconds(6));
  EXPECT_FALSE(s->IsDirty());
}

TEST(SessionPool, ReleasedObjectsComeBackEmpty) {
  sessions::Session* raw = nullptr;
  {
    SessionPtr a = sessions::NewSession("first", 60);
    // Fills data, new flash and old flash, so leftovers in one of them would show when the object
    // is reused.
    a->Data["x"] = 1;
    a->Flash("f", 2);
    a->OldFlash["o"] = 3;
    raw = a.get();
  }
  // Counted after the block has released the first session, so that object is among the idle ones.
  const size_t idle = sessions::IdleSessionObjects();
  ASSERT_GT(idle, 0u);
  SessionPtr b = sessions::NewSession("second", 60);
  EXPECT_EQ(sessions::IdleSessionObjects(), idle - 1);
  // Compares addresses and does not look through the old pointer, whose object has been handed out
  // again.
  EXPECT_EQ(b.get(), raw) << "the object released last is reused first";
  EXPECT_EQ(b->ID, "second");
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_FALSE(b->IsDirty());
}

TEST(SessionPool, FailedDecodeReturnsTheObject) {
  // Releasing this session leaves at least one idle object for the decode to take. An unchanged
  // count afterwards then shows it was given back.
  SessionPtr warm = sessions::NewSession("w", 1);
  warm.reset();
  const size_t idle = sessions::IdleSessionObjects();
  // The literal is split because "a" and "b" are hex digits and would otherwise be read as part of
  // the \x05 escape. The result is three bytes.
  auto r = sessions::Unmarshal(std::string("\x05" "ab", 3));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(sessions::IdleSessionObjects(), idle);
}

}  // namespace
