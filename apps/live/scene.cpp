/*
 * Keeps a table of show objects behind a reader-writer lock and turns a message that has an effect
 * into a version step plus a frame, from which slightly stale devices catch up. Init fills the
 * table and creates the series; Apply then runs updates, removals and the frame append under one
 * write lock. GetOutMsg and GetSyncMsg answer with the frames after the device's version, or with
 * the full table when the series can't bridge the gap. The counter rev_ also grows where Version
 * stays, and the cached encodings depend on it. GetOutMsg locks mu_, then cacheMu_, then the
 * series.
 */
#include "apps/live/scene.h"

#include <chrono>

namespace live {

int64_t SyncSettings::Now() const {
  if (nowNanos) return nowNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SettingsPtr DefaultSettings() {
  static const SettingsPtr kDefault = std::make_shared<SyncSettings>();
  return kDefault;
}

std::shared_ptr<ObjectLockInfo> NewObjectLockInfo(const std::string& holder, int64_t nowNanos) {
  auto l = std::make_shared<ObjectLockInfo>();
  l->LockHolder = holder;
  l->LockTimestamp = nowNanos;
  return l;
}

ShowObject ShowObject::Copy() const {
  ShowObject c = *this;
  // The implicit copy shares the holder record, so it is cloned here; otherwise a write through
  // one object's LockInfo would show in the other.
  if (LockInfo) c.LockInfo = std::make_shared<ObjectLockInfo>(*LockInfo);
  return c;
}

syncmsg::MsgEntry ToMsgEntry(const ShowObject& o, int32_t opType) {
  syncmsg::MsgEntry e;
  e.op_type = opType;
  e.show_id = o.ShowId;
  e.enabled = o.Enabled;
  e.pr = o.Pr;
  e.pr_init = o.PrInit;
  e.obj_type = o.ObjType;
  return e;
}

namespace {
int32_t WireOp(OperationType op) {
  return op == OpRemove ? syncmsg::MsgEntry_REM : syncmsg::MsgEntry_UPD;
}
}  // namespace

// ---- frames ----

syncmsg::SyncMsg Frame::toSyncMsg() const {
  syncmsg::SyncMsg m;
  m.msg_entry.reserve(Objects.size());
  for (const auto& fo : Objects) m.msg_entry.push_back(ToMsgEntry(fo.Object, WireOp(fo.OpType)));
  return m;
}

// call_once lets several readers share a frame without encoding it twice. Objects is const, so the
// texts stay valid as long as the frame lives, and getIncWire may keep views into them.
const std::vector<std::string>& Frame::Wire() const {
  std::call_once(wireOnce_, [this] {
    wire_.reserve(Objects.size());
    for (const auto& fo : Objects) {
      wire_.emplace_back();
      syncmsg::AppendEntryWire(wire_.back(), ToMsgEntry(fo.Object, WireOp(fo.OpType)));
    }
  });
  return wire_;
}

namespace {
// Taken from the nominal capacity in 32-bit floating point and truncated.
const size_t kTrimThreshold = static_cast<size_t>(static_cast<float>(FRAME_LIST_MAX_SIZE) * 0.75f);
// With a capacity of 2000 the threshold is 1500 and the step 1000: the 1501st frame triggers a
// trim that leaves 501.
const size_t kTrimStep = static_cast<size_t>(static_cast<float>(FRAME_LIST_MAX_SIZE) * 0.5f);
}  // namespace

void Series::AddFrame(FramePtr f) {
  {
    std::unique_lock l(mu_);
    FrameList.push_back(std::move(f));
  }
  // Runs after the scope above has released mu_, because the trim locks the same non-recursive
  // mutex again.
  tryMoveForward();
}

void Series::tryMoveForward() {
  size_t n;
  {
    std::shared_lock l(mu_);
    n = FrameList.size();
  }
  if (n <= kTrimThreshold) return;
  std::unique_lock l(mu_);
  if (FrameList.size() < n) return;  // another trim came first
  for (size_t removed = 0; removed < kTrimStep && !FrameList.empty(); ++removed) {
    FrameList.pop_front();
  }
}

// The caller holds mu_. With versions 11 to 20 kept, v = 10 gets all ten frames, v = 17 gets 18,
// 19 and 20, while v = 9 and v = 20 get false.
bool Series::framesAfter(int64_t v, std::vector<FramePtr>& out) const {
  if (FrameList.empty()) return false;
  const int64_t front = FrameList.front()->Version;
  const int64_t back = FrameList.back()->Version;
  // Below front-1 the frames the device lacks are gone; above back it holds a version this
  // series never reached; at back it lacks nothing. Compared without overflow.
  if ((front != INT64_MIN && v < front - 1) || v >= back) return false;
  for (const auto& f : FrameList) {
    if (f->Version > v) out.push_back(f);
  }
  return !out.empty();
}

std::optional<syncmsg::SyncMsg> Series::getIncMessages(int64_t v) const {
  std::shared_lock l(mu_);
  std::vector<FramePtr> frames;
  if (!framesAfter(v, frames)) return std::nullopt;
  syncmsg::SyncMsg m;
  for (const auto& f : frames) {
    for (const auto& fo : f->Objects) {
      m.msg_entry.push_back(ToMsgEntry(fo.Object, WireOp(fo.OpType)));
    }
  }
  // The device moves straight to the newest version. An object changed in several frames has
  // several entries, oldest first, so the last one must win.
  m.version = frames.back()->Version;
  return m;
}

std::optional<std::pair<int64_t, std::string>> Series::getIncWire(int64_t v) const {
  // Copying the pointers under the lock keeps the frames alive even if a trim drops them, so the
  // encoding below can run without blocking AddFrame.
  std::vector<FramePtr> frames;
  {
    std::shared_lock l(mu_);
    if (!framesAfter(v, frames)) return std::nullopt;
  }
  std::vector<std::string_view> entries;
  for (const auto& f : frames) {
    for (const auto& w : f->Wire()) entries.push_back(w);
  }
  std::string body;
  syncmsg::AppendMsgWire(body, false, frames.back()->Version, entries);
  return std::make_pair(frames.back()->Version, std::move(body));
}

size_t Series::Size() const {
  std::shared_lock l(mu_);
  return FrameList.size();
}

std::vector<int64_t> Series::Versions() const {
  std::shared_lock l(mu_);
  std::vector<int64_t> out;
  for (const auto& f : FrameList) out.push_back(f->Version);
  return out;
}

// ---- scene ----

const utils::Status ERR_SCENE_ALREADY_INITIALIZED =
    utils::Status::Error("scene already initialiezd");
const utils::Status ERR_SCENE_NOT_INITIALIZED = utils::Status::Error("scene not initialiezd");
const utils::Status ERR_SHOW_OBJECT_NOT_FOUND = utils::Status::Error("the object to lock not found");
const utils::Status ERR_SHOW_OBJECT_LOCKED_BY_OTHERS =
    utils::Status::Error("the object is currently locked by other device");

Scene::Scene(std::string name, SettingsPtr settings)
    : name_(std::move(name)), settings_(settings ? std::move(settings) : DefaultSettings()) {}

utils::Status Scene::Init(SceneObjects objects) {
  std::unique_lock l(mu_);
  if (Initialized) return ERR_SCENE_ALREADY_INITIALIZED;
  Initialized = true;
  Objects = std::move(objects);
  // Revisions start at 1, which leaves 0 free to mean "no revision known" in fullLocked.
  for (const auto& [key, o] : Objects) objRev_[key] = ++rev_;
  // Floor division: a clock before 1970 still gives the second it lies in.
  const int64_t now = settings_->Now();
  // For example, -1 ns divides to 0 with remainder -1, so 1 is subtracted and the version is -1;
  // 1.5 s gives 1.
  Version = now / 1000000000 - (now % 1000000000 < 0 ? 1 : 0);
  series = std::make_unique<Series>();
  changedLocked();
  return utils::OkStatus();
}

bool Scene::IsInitialized() const {
  std::shared_lock l(mu_);
  return Initialized;
}

bool Scene::IsVersionNewest(int64_t v) const {
  std::shared_lock l(mu_);
  // The second test keeps a device at version 0 from counting as up to date with a scene that
  // still has its initial version 0.
  return v == Version && Version > 0;
}

int64_t Scene::GetVersion() const {
  std::shared_lock l(mu_);
  return Version;
}

syncmsg::SyncMsg Scene::ToSyncMsg() const {
  std::shared_lock l(mu_);
  syncmsg::SyncMsg m;
  m.is_full = true;
  m.version = Version;
  m.msg_entry.reserve(Objects.size());
  // Entries of a full message carry REM although the objects exist. fullLocked uses the same
  // value, and the two must agree for the wire text to equal this message.
  for (const auto& [key, o] : Objects) m.msg_entry.push_back(ToMsgEntry(o, syncmsg::MsgEntry_REM));
  return m;
}

syncmsg::SyncMsg Scene::GetSyncMsg(int64_t v) const {
  if (series) {
    if (auto m = series->getIncMessages(v)) return std::move(*m);
  }
  return ToSyncMsg();
}

OutMsg Scene::fullLocked() const {
  // cacheMu_ and the read lock are held. The object table and the entry cache are both sorted
  // by key: one pass re-encodes the objects that changed and drops the entries of objects
  // that are gone.
  std::vector<std::string_view> entries;
  entries.reserve(Objects.size());
  auto w = entryWire_.begin();
  auto r = objRev_.begin();  // holds the same keys as the table
  for (const auto& [key, o] : Objects) {
    while (w != entryWire_.end() && w->first < key) w = entryWire_.erase(w);
    // Both maps normally advance in step; the lookup is the fallback when the keys differ, and an
    // object without a revision is encoded on each pass.
    if (r == objRev_.end() || r->first != key) r = objRev_.find(key);
    const uint64_t rev = r == objRev_.end() ? 0 : r->second;
    if (r != objRev_.end()) ++r;
    if (w == entryWire_.end() || w->first != key) {
      w = entryWire_.emplace_hint(w, key, std::pair<uint64_t, std::string>{});
      w->second.first = ~rev;  // forces the encoding below
    }
    if (w->second.first != rev || rev == 0) {
      w->second.first = rev;
      w->second.second.clear();
      syncmsg::AppendEntryWire(w->second.second, ToMsgEntry(o, syncmsg::MsgEntry_REM));
    }
    // The views point into map nodes, which later insertions and erasures of other keys don't
    // move, so they hold until the body is assembled.
    entries.push_back(w->second.second);
    ++w;
  }
  entryWire_.erase(w, entryWire_.end());
  std::string body;
  syncmsg::AppendMsgWire(body, true, Version, entries);
  return OutMsg{Version, std::make_shared<const std::string>(std::move(body))};
}

OutMsg Scene::GetOutMsg(int64_t v) const {
  std::shared_lock l(mu_);
  std::lock_guard c(cacheMu_);
  // The read lock keeps rev_ still during the call, while cacheMu_ lets one reader at a time
  // rebuild. The initial UINT64_MAX makes the first call start from empty caches.
  if (cacheRev_ != rev_) {
    cacheRev_ = rev_;
    cachedFull_ = OutMsg{};
    cachedInc_.clear();
  }
  if (series) {
    auto it = cachedInc_.find(v);
    if (it != cachedInc_.end()) return it->second;
    if (auto inc = series->getIncWire(v)) {
      OutMsg m{inc->first, std::make_shared<const std::string>(std::move(inc->second))};
      // Limits the cache to 64 device versions. Clearing costs a new encoding at most, since
      // messages already handed out own their body through the shared pointer.
      if (cachedInc_.size() >= 64) cachedInc_.clear();
      cachedInc_.emplace(v, m);
      return m;
    }
  }
  if (!cachedFull_.body) cachedFull_ = fullLocked();
  return cachedFull_;
}

namespace {
// Borrows pointers into the object table, so it must be encoded before the read lock is released.
struct ArchiveList {
  std::vector<const ShowObject*> objects;
  void JsonWrite(utils::JsonWriter& w) const {
    w.BeginArray();
    for (const auto* o : objects) w.Value(*o);
    w.EndArray();
  }
};
}  // namespace

utils::Result<std::string> Scene::GetArchiveForSave() const {
  std::shared_lock l(mu_);
  if (!Initialized) return ERR_SCENE_NOT_INITIALIZED;
  ArchiveList list;
  list.objects.reserve(Objects.size());
  for (const auto& [key, o] : Objects) list.objects.push_back(&o);
  return utils::JsonEncode(list, /*prettyPrint=*/false, /*printNull=*/false, /*safePrint=*/true);
}

// The caller holds the write lock. heldCopy is filled just for the locked result; a removed id is
// refused before the table is searched, so it can't be created again.
utils::Status Scene::updateShowObject(const std::string& sender, const ShowObject& in,
                                      int64_t now, ShowObject* heldCopy) {
  if (removedObjects.count(in.ShowId)) return ERR_SHOW_OBJECT_NOT_FOUND;
  auto it = Objects.find(in.ShowId);
  if (it == Objects.end()) {
    it = Objects.emplace(in.ShowId, in.Copy()).first;
  } else {
    const ShowObject& stored = it->second;
    if (stored.LockInfo && stored.LockInfo->LockHolder != sender) {
      // The age in 128 bits: no stamp given by "/init" and no clock reading can overflow it.
      const __int128 age = static_cast<__int128>(now) - stored.LockInfo->LockTimestamp;
      const __int128 limit = static_cast<__int128>(settings_->holdTimeoutMs) * 1000000;
      // The limit itself still counts as held: with 1000 ms, an update by another sender fails at
      // 1000 ms and passes at 1001. A stamp ahead of the clock gives a negative age and is held
      // too.
      if (age <= limit) {
        *heldCopy = stored.Copy();
        return ERR_SHOW_OBJECT_LOCKED_BY_OTHERS;
      }
    }
  }
  ShowObject& o = it->second;
  // The old pr must move to pr_init before it is overwritten. A new object was inserted with its
  // incoming pr, so both lists end up equal and the pr_init it was sent with is replaced.
  o.PrInit = std::move(o.Pr);
  o.Pr = in.Pr;
  // Puts a fresh record in place of the old one, so other objects sharing the old record don't
  // change.
  o.LockInfo = NewObjectLockInfo(sender, now);
  objRev_[in.ShowId] = ++rev_;
  return utils::OkStatus();
}

// Refusals of single objects don't fail the call: a removed id adds nothing, a held one adds its
// stored state, and the status stays OK.
std::pair<utils::Status, FrameObjects> Scene::updateShowObjects(const std::string& sender,
                                                                const SceneObjects& in) {
  FrameObjects frames;
  if (!Initialized) return {ERR_SCENE_NOT_INITIALIZED, std::move(frames)};
  for (const auto& [key, obj] : in) {
    const int64_t now = settings_->Now();
    ShowObject held;
    utils::Status st = updateShowObject(sender, obj, now, &held);
    if (st.ok()) {
      frames.addObject(obj, OpUpdate);  // as received
    } else if (st == ERR_SHOW_OBJECT_LOCKED_BY_OTHERS) {
      frames.addObject(held, OpUpdate);  // every device, the sender too, gets the held state
    }
  }
  changedLocked();
  return {utils::OkStatus(), std::move(frames)};
}

std::pair<utils::Status, FrameObjects> Scene::removeShowObjects(const SceneObjects& in) {
  FrameObjects frames;
  if (!Initialized) return {ERR_SCENE_NOT_INITIALIZED, std::move(frames)};
  for (const auto& [key, obj] : in) {
    auto it = Objects.find(obj.ShowId);
    if (it == Objects.end()) continue;
    Objects.erase(it);
    objRev_.erase(obj.ShowId);
    // Marks the id as removed for the rest of the scene's life. Ids that weren't in the table are
    // skipped above and remain free for a later update.
    removedObjects.insert(obj.ShowId);
    ShowObject gone;
    gone.ShowId = obj.ShowId;
    frames.addObject(gone, OpRemove);
  }
  changedLocked();
  return {utils::OkStatus(), std::move(frames)};
}

// Unlike removeShowObjects, this marks the id as removed even if the table lacks it, and it yields
// no frame object.
void Scene::removeShowObject(const ShowObject& o) {
  if (Objects.erase(o.ShowId)) objRev_.erase(o.ShowId);
  removedObjects.insert(o.ShowId);
  changedLocked();
}

bool Scene::Apply(const std::string& sender, const SceneObjects& updates,
                  const SceneObjects& removals) {
  std::unique_lock l(mu_);
  auto [st1, upd] = updateShowObjects(sender, updates);
  auto [st2, rem] = removeShowObjects(removals);
  // Also guards the series pointer, which is null until Init: both calls fail on an uninitialised
  // scene and return here.
  if (!st1.ok() || !st2.ok() || upd.size() + rem.size() == 0) return false;
  // One step per frame keeps the versions in the series consecutive, which the front - 1 test in
  // framesAfter relies on.
  Version += 1;
  FrameObjects all = std::move(upd);
  all.reserve(all.size() + rem.size());
  for (auto& fo : rem) all.push_back(std::move(fo));
  series->AddFrame(std::make_shared<const Frame>(Version, std::move(all)));
  changedLocked();
  return true;
}

void Scene::RemoveOwnedObjects(const std::string& name) {
  std::unique_lock l(mu_);
  for (auto it = Objects.begin(); it != Objects.end();) {
    if (it->second.OwnerId != name) {
      ++it;
      continue;
    }
    removedObjects.insert(it->second.ShowId);
    objRev_.erase(it->first);
    it = Objects.erase(it);
    // Version stays as it was, so this bump alone tells GetOutMsg that its cached messages are
    // stale.
    changedLocked();
  }
}

SceneObjects Scene::ObjectsCopy() const {
  std::shared_lock l(mu_);
  SceneObjects out;
  for (const auto& [k, o] : Objects) out.emplace(k, o.Copy());
  return out;
}

bool Scene::IsRemoved(const std::string& showId) const {
  std::shared_lock l(mu_);
  return removedObjects.count(showId) > 0;
}

size_t Scene::FrameCount() const {
  std::shared_lock l(mu_);
  return series ? series->Size() : 0;
}

}  // namespace live
