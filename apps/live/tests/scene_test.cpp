/*
 * Tests a scene's rules with a clock that moves only when a test moves it: one-time
 * initialisation, who may change a held object, removal for good, and the frames that carry
 * changes to devices. A typical test builds objects, runs Init, notes the version, applies changes
 * as a device and compares the stored objects with the message for that version. The Series tests
 * add numbered frames directly and check which versions can be served as increments. The last
 * tests cover the JSON reader, above all the sign of zero and NUL bytes.
 */
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "apps/live/scene.h"
#include "apps/live/scenejson.h"
#include "utils/json.h"

namespace live {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1700000000LL * 1000000000LL;

struct FakeClock {
  // Shared so that the nowNanos lambda, which copies the pointer, reads the same counter the test
  // advances and keeps it alive as long as the settings.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT0);
  SettingsPtr Settings(int64_t holdMs = 1000) const {
    auto s = std::make_shared<SyncSettings>();
    s->holdTimeoutMs = holdMs;
    auto n = now;
    s->nowNanos = [n] { return n->load(); };
    return s;
  }
};

ShowObject Obj(const std::string& id, std::vector<float> pr, bool enabled = false) {
  ShowObject o;
  o.ShowId = id;
  o.Enabled = enabled;
  o.Pr = std::move(pr);
  o.ObjType = "cube";
  return o;
}

SceneObjects One(ShowObject o) {
  SceneObjects t;
  t.emplace(o.ShowId, std::move(o));
  return t;
}

TEST(Scene, InitOnceAndVersionIsUnixSeconds) {
  FakeClock clock;
  Scene s("7::r", clock.Settings());
  EXPECT_FALSE(s.IsInitialized());
  EXPECT_FALSE(s.IsVersionNewest(0));
  EXPECT_EQ(utils::JsonEncode(s.ToSyncMsg()), R"({"is_full":true})");
  EXPECT_EQ(s.GetArchiveForSave().status(), ERR_SCENE_NOT_INITIALIZED);
  ASSERT_TRUE(s.Init(One(Obj("a", {1}))).ok());
  EXPECT_EQ(s.GetVersion(), 1700000000);
  EXPECT_TRUE(s.IsVersionNewest(1700000000));
  // The second Init is refused and must leave the first scene alone; its empty map would otherwise
  // drop "a".
  EXPECT_EQ(s.Init(SceneObjects{}), ERR_SCENE_ALREADY_INITIALIZED);
  EXPECT_EQ(s.ObjectsCopy().size(), 1u);
  // Not initialised: updates and removals are refused with no frame objects.
  Scene u("x", clock.Settings());
  auto [st, fo] = u.updateShowObjects("d", One(Obj("a", {1})));
  EXPECT_EQ(st, ERR_SCENE_NOT_INITIALIZED);
  EXPECT_TRUE(fo.empty());
  EXPECT_EQ(u.removeShowObjects(One(Obj("a", {}))).first, ERR_SCENE_NOT_INITIALIZED);
}

TEST(Scene, HoldRuleAtTheLimit) {
  struct Case {
    int64_t afterMs;
    bool accepted;
  };
  // With the default hold of 1000 ms the boundary itself still belongs to A: at 1000 ms B is
  // refused, at 1001 ms accepted.
  for (auto c : {Case{999, false}, Case{1000, false}, Case{1001, true}}) {
    FakeClock clock;
    Scene s("k", clock.Settings());
    ASSERT_TRUE(s.Init(One(Obj("o", {0}))).ok());
    // The object has no holder after Init, so A's change is taken and A holds it from kT0; the
    // clock then moves on by afterMs.
    ASSERT_TRUE(s.Apply("A", One(Obj("o", {1})), {}));
    *clock.now += c.afterMs * kMs;
    // Read after A's change, so that the message for v holds B's frame alone: Init gives
    // 1700000000, A makes 1700000001, B makes 1700000002.
    const int64_t v = s.GetVersion();
    ASSERT_TRUE(s.Apply("B", One(Obj("o", {2})), {}));  // a frame either way
    EXPECT_EQ(s.GetVersion(), v + 1) << c.afterMs;
    const ShowObject stored = s.ObjectsCopy().at("o");
    EXPECT_EQ(stored.LockInfo->LockHolder, c.accepted ? "B" : "A") << c.afterMs;
    EXPECT_EQ(stored.Pr.Items(), (std::vector<float>{c.accepted ? 2.0f : 1.0f})) << c.afterMs;
    // The frame holds B's change, or A's held state.
    auto m = s.GetSyncMsg(v);
    ASSERT_FALSE(m.is_full);
    ASSERT_EQ(m.msg_entry.size(), 1u);
    EXPECT_EQ(m.msg_entry[0].GetPr(), (std::vector<float>{c.accepted ? 2.0f : 1.0f}));
  }
}

TEST(Scene, HoldAgeWithoutOverflowAndOwnChanges) {
  FakeClock clock;
  Scene s("k", clock.Settings());
  ShowObject far = Obj("past", {0});
  // kT0 minus INT64_MIN is about 1.09e19, beyond the int64 limit of 9.22e18; a plain subtraction
  // would overflow and could turn this oldest stamp into a negative age.
  far.LockInfo = NewObjectLockInfo("X", INT64_MIN);  // a stamp "/init" may give
  ShowObject future = Obj("future", {0});
  future.LockInfo = NewObjectLockInfo("X", INT64_MAX);
  ShowObject recent = Obj("recent", {0});
  recent.LockInfo = NewObjectLockInfo("X", kT0 - 500 * kMs);
  SceneObjects init;
  for (auto* o : {&far, &future, &recent}) init.emplace(o->ShowId, *o);
  ASSERT_TRUE(s.Init(init).ok());
  SceneObjects upd;
  for (auto id : {"past", "future", "recent"}) upd.emplace(id, Obj(id, {9}));
  s.Apply("B", upd, {});
  auto objs = s.ObjectsCopy();
  EXPECT_EQ(objs.at("past").LockInfo->LockHolder, "B");     // long ago: accepted
  EXPECT_EQ(objs.at("future").LockInfo->LockHolder, "X");   // stamped ahead: still held
  EXPECT_EQ(objs.at("recent").LockInfo->LockHolder, "X");   // initial lock_info honoured
  // The holder's own changes are always accepted.
  for (int i = 0; i < 3; ++i) s.Apply("X", One(Obj("recent", {float(i)})), {});
  EXPECT_EQ(s.ObjectsCopy().at("recent").Pr.Items(), (std::vector<float>{2}));
  // An hour-long hold timeout does not overflow either.
  Scene big("k2", clock.Settings(INT64_MAX / 1000));
  // The timeout is about 9.2e15 ms; times 1000000 for nanoseconds it would not fit in int64. A
  // wrapped product could look like an expired hold and let B in at age 0.
  ASSERT_TRUE(big.Init(One(Obj("o", {0}))).ok());
  big.Apply("A", One(Obj("o", {1})), {});
  big.Apply("B", One(Obj("o", {2})), {});
  EXPECT_EQ(big.ObjectsCopy().at("o").LockInfo->LockHolder, "A");
}

TEST(Scene, UpdateKeepsDescriptiveFieldsAndRelaysThemInTheFrame) {
  FakeClock clock;
  Scene s("k", clock.Settings());
  ShowObject o = Obj("o", {1}, /*enabled=*/true);
  o.OwnerId = "dev1";
  auto meta = std::make_shared<ObjectMeta>();
  meta->Name = "chair";
  o.Meta = meta;
  ASSERT_TRUE(s.Init(One(o)).ok());
  ShowObject in = Obj("o", {2}, /*enabled=*/false);
  in.ObjType = "sphere";
  in.PrInit = std::vector<float>{7};
  const int64_t v = s.GetVersion();
  s.Apply("A", One(in), {});
  auto stored = s.ObjectsCopy().at("o");
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.ObjType, "cube");
  EXPECT_EQ(stored.OwnerId, "dev1");
  EXPECT_EQ(stored.Meta.get(), meta.get());
  EXPECT_EQ(stored.PrInit.Items(), (std::vector<float>{1}));  // the previous pr
  // The frame repeats what the sender gave, pr_init 7 and sphere, although the scene stores 1 and
  // cube; the false enabled is left out.
  EXPECT_EQ(utils::JsonEncode(s.GetSyncMsg(v)),
            R"({"version":)" + std::to_string(v + 1) +
                R"(,"msg_entry":[{"op_type":1,"show_id":"o","pr":[2],"pr_init":[7],"obj_type":"sphere"}]})");
  // A new object: held by the sender, pr_init equal to its pr.
  ShowObject fresh = Obj("n", {5});
  fresh.PrInit = std::vector<float>{3};
  s.Apply("A", One(fresh), {});
  auto n = s.ObjectsCopy().at("n");
  EXPECT_EQ(n.PrInit.Items(), (std::vector<float>{5}));
  EXPECT_EQ(n.LockInfo->LockHolder, "A");
  EXPECT_EQ(n.LockInfo->LockTimestamp, kT0);
}

TEST(Scene, RemovedIdsStayRemoved) {
  FakeClock clock;
  Scene s("k", clock.Settings());
  ASSERT_TRUE(s.Init(One(Obj("a", {1}))).ok());
  const int64_t v0 = s.GetVersion();
  // Update and removal of the same id in one message: updated, then removed, one frame.
  EXPECT_TRUE(s.Apply("A", One(Obj("a", {2})), One(Obj("a", {}))));
  EXPECT_EQ(s.GetVersion(), v0 + 1);
  EXPECT_TRUE(s.IsRemoved("a"));
  // Both steps travel in one frame, in the order they were applied; the removal is told by its
  // missing op_type, which is 0.
  EXPECT_EQ(utils::JsonEncode(s.GetSyncMsg(v0)),
            R"({"version":)" + std::to_string(v0 + 1) +
                R"(,"msg_entry":[{"op_type":1,"show_id":"a","pr":[2],"obj_type":"cube"},{"show_id":"a"}]})");
  // Later updates of the removed id: nothing, no frame, no version step.
  EXPECT_FALSE(s.Apply("A", One(Obj("a", {3})), {}));
  EXPECT_FALSE(s.Apply("B", One(Obj("a", {3})), {}));
  // Removal of an id that is not there: no frame either.
  EXPECT_FALSE(s.Apply("A", {}, One(Obj("zz", {}))));
  EXPECT_EQ(s.GetVersion(), v0 + 1);
  EXPECT_TRUE(s.ObjectsCopy().empty());
  EXPECT_EQ(s.FrameCount(), 1u);
  // A departing device's own objects go without a frame and stay removed.
  ShowObject mine = Obj("m", {1});
  Scene t("k", clock.Settings());
  mine.OwnerId = "dev";
  ASSERT_TRUE(t.Init(One(mine)).ok());
  // The version stays as it was, so increments do not tell other devices of this removal; only a
  // full message shows it.
  t.RemoveOwnedObjects("dev");
  EXPECT_TRUE(t.ObjectsCopy().empty());
  EXPECT_FALSE(t.Apply("x", One(Obj("m", {2})), {}));
  EXPECT_EQ(t.FrameCount(), 0u);
}

// Trimming is done in bulk: up to 1500 frames are kept, and the 1501st cuts the list to the newest
// 501, here versions 1001 to 1501. The next 999 frames bring it back to 1500 without another cut.
TEST(Series, TrimsTo501AfterThe1501stFrame) {
  Series s;
  for (int64_t v = 1; v <= 1500; ++v) s.AddFrame(std::make_shared<const Frame>(v, FrameObjects{}));
  EXPECT_EQ(s.Size(), 1500u);
  s.AddFrame(std::make_shared<const Frame>(1501, FrameObjects{}));
  auto vs = s.Versions();
  ASSERT_EQ(vs.size(), 501u);
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(vs[i], int64_t(1001 + i));
  for (int64_t v = 1502; v <= 2500; ++v) s.AddFrame(std::make_shared<const Frame>(v, FrameObjects{}));
  EXPECT_EQ(s.Size(), 1500u);
}

TEST(Series, IncrementalAroundFrontAndBack) {
  Series s;
  for (int64_t v = 11; v <= 20; ++v) {
    FrameObjects fo;
    fo.addObject(Obj("o" + std::to_string(v), {float(v)}), OpUpdate);
    if (v == 13) {
      ShowObject gone;
      gone.ShowId = "gone";
      fo.addObject(gone, OpRemove);
    }
    s.AddFrame(std::make_shared<const Frame>(v, std::move(fo)));
  }
  struct Case {
    int64_t v;
    std::optional<int64_t> version;  // none: full scene
    size_t entries;
  };
  // The front is 11 and the back 20. Version 10 needs frames 11 to 20: ten updates and the removal
  // in 13 make 11 entries. Version 17 needs 18, 19 and 20, so 3. Version 9 would also need frame
  // 10, which is not kept, so there is no increment for it.
  const Case cases[] = {
      {8, std::nullopt, 0},  // front-2... and below
      {9, std::nullopt, 0},  // front-2
      {10, 20, 11},          // front-1: every kept frame
      {11, 20, 10},
      {17, 20, 3},
      {19, 20, 1},
      {20, std::nullopt, 0},  // back: lacks nothing
      {21, std::nullopt, 0},  // above back: a version the series never reached
      {INT64_MIN, std::nullopt, 0},
      {INT64_MAX, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto m = s.getIncMessages(c.v);
    auto w = s.getIncWire(c.v);
    ASSERT_EQ(m.has_value(), c.version.has_value()) << c.v;
    ASSERT_EQ(w.has_value(), c.version.has_value()) << c.v;
    if (!m) continue;
    EXPECT_FALSE(m->is_full);
    EXPECT_EQ(m->version, *c.version);
    EXPECT_EQ(m->msg_entry.size(), c.entries) << c.v;
    EXPECT_EQ(w->first, *c.version);
    EXPECT_EQ(w->second, utils::JsonEncode(*m)) << c.v;
  }
  // Three frames in order; the removal is op_type 0 (left out) with only its id.
  const std::string want =
      R"({"version":20,"msg_entry":[{"op_type":1,"show_id":"o12","pr":[12],"obj_type":"cube"},{"op_type":1,"show_id":"o13","pr":[13],"obj_type":"cube"},{"show_id":"gone"},)";
  EXPECT_EQ(utils::JsonEncode(*s.getIncMessages(11)).substr(0, want.size()), want);
}

TEST(Scene, SharedEncodingEqualsTheMessage) {
  FakeClock clock;
  Scene s("k", clock.Settings());
  SceneObjects init;
  for (int i = 0; i < 20; ++i) init.emplace("o" + std::to_string(i), Obj("o" + std::to_string(i), {float(i), 0.5f}));
  ASSERT_TRUE(s.Init(init).ok());
  auto check = [&](int64_t v) {
    OutMsg out = s.GetOutMsg(v);
    auto m = s.GetSyncMsg(v);
    EXPECT_EQ(*out.body, utils::JsonEncode(m)) << v;
    EXPECT_EQ(out.version, m.version);
    return out;
  };
  const int64_t v0 = s.GetVersion();
  OutMsg a = check(0);
  EXPECT_EQ(a.body.get(), check(0).body.get());  // one encoding per state, shared
  for (int i = 0; i < 5; ++i) s.Apply("A", One(Obj("o3", {float(100 + i)})), {});
  s.Apply("A", {}, One(Obj("o4", {})));
  check(0);
  // Six frames now exist, v0+1 to v0+6: v0 gets all six, v0+3 the last three, and v0+99, which the
  // scene never reached, the full scene.
  check(v0);
  check(v0 + 3);
  check(v0 + 99);
  // The message in a still holds the old body, so its address cannot have been reused and a
  // different pointer means a new encoding.
  EXPECT_NE(check(0).body.get(), a.body.get());
  // An object change without a version step (a departing owner) still refreshes the full form.
  ShowObject owned = Obj("own", {1});
  owned.OwnerId = "d";
  Scene t("k", clock.Settings());
  ASSERT_TRUE(t.Init(One(owned)).ok());
  auto before = t.GetOutMsg(0);
  t.RemoveOwnedObjects("d");
  // The version did not move, so a full body cached by version alone would still contain "own"
  // here.
  EXPECT_EQ(*t.GetOutMsg(0).body, utils::JsonEncode(t.ToSyncMsg()));
  EXPECT_NE(*before.body, *t.GetOutMsg(0).body);
}

TEST(Scene, ArchiveKeysInOrder) {
  FakeClock clock;
  Scene s("k", clock.Settings());
  // Leaves the optional parts unset, to show which keys are written all the same: pr, pr_init and
  // lock_info become null, while meta is left out.
  ShowObject plain;
  plain.ShowId = "a<&>";
  ShowObject full = Obj("b", {1.5f}, true);
  full.OwnerId = "dev";
  // Set but empty is not the same as unset: this gives [] where the first object has null.
  full.PrInit = std::vector<float>{};
  auto meta = std::make_shared<ObjectMeta>();
  meta->Name = "n";
  meta->FileSize = 3;
  full.Meta = meta;
  full.LockInfo = NewObjectLockInfo("dev", 12);
  SceneObjects init;
  init.emplace(plain.ShowId, plain);
  init.emplace(full.ShowId, full);
  ASSERT_TRUE(s.Init(init).ok());
  auto ar = s.GetArchiveForSave();
  ASSERT_TRUE(ar.ok());
  EXPECT_EQ(*ar,
            R"([{"show_id":"a<&>","owner_id":"","enabled":false,"pr":null,"pr_init":null,"obj_type":"","lock_info":null},)"
            R"({"show_id":"b","owner_id":"dev","enabled":true,"pr":[1.5],"pr_init":[],"obj_type":"cube","meta":{"name":"n","file_size":3},"lock_info":{"lock_holder":"dev","lock_timestamp":12}}])");
  Scene e("k", clock.Settings());
  ASSERT_TRUE(e.Init({}).ok());
  EXPECT_EQ(*e.GetArchiveForSave(), "[]");
}

// A comparison of floats treats -0 and 0 as equal, so the sign has to be checked on the raw bits;
// memcpy reads them without breaking the aliasing rules.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(SceneJson, NegativeZeroKeepsItsSignThroughTheArchive) {
  // The bare -0 is the hard case: read as an integer it would lose its sign. 0x80000000 is a float
  // with the sign bit alone set.
  auto read = DecodeSceneObjects(R"({"a":{"show_id":"a","pr":[-0,0,-0.0],"pr_init":[ -0 ]}})");
  ASSERT_TRUE(read.ok()) << read.message();
  const ShowObject& a = read->at("a");
  ASSERT_EQ(a.Pr.size(), 3u);
  EXPECT_EQ(Bits(a.Pr[0]), 0x80000000u);
  EXPECT_EQ(Bits(a.Pr[1]), 0u);
  EXPECT_EQ(Bits(a.Pr[2]), 0x80000000u);
  ASSERT_EQ(a.PrInit.size(), 1u);
  EXPECT_EQ(Bits(a.PrInit[0]), 0x80000000u);

  // Written as the archive writes objects, read back by the scene reader.
  SceneObjects objs = One(Obj("b", {-0.0f, 2.0f}));
  const std::string text = utils::JsonEncode(objs);
  ASSERT_NE(text.find("[-0,2]"), std::string::npos) << text;
  auto back = DecodeSceneObjects(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(Bits(back->at("b").Pr[0]), 0x80000000u);
  EXPECT_EQ(utils::JsonEncode(*back), text);
}

TEST(SceneJson, NulByteRefusesTheWholeText) {
  ASSERT_TRUE(DecodeSceneObjects("{}").ok());
  // The length is given because a string built from the literal alone would end at the NUL; 7
  // counts the braces, the NUL and junk.
  EXPECT_FALSE(DecodeSceneObjects(std::string("{}\0junk", 7)).ok());
  // Valid JSON of 17 characters followed by a lone NUL: even with nothing behind it the text is
  // refused.
  EXPECT_FALSE(DecodeSceneObjects(std::string("{\"a\":{\"pr\":[-0]}}\0", 18)).ok());
}

}  // namespace
}  // namespace live
