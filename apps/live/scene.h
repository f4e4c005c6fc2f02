// The authoritative scene of a room: its show objects with their holds, its version, and the
// series of recent frames from which devices that are a little behind are brought up to date.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/live/syncmsg/syncmsg.h"
#include "utils/json.h"
#include "utils/status.h"

namespace live {

// Settings of the sync engine. The hold timeout is `zorv_sync_object_hold_timeout` of the
// configuration (milliseconds); the clock gives wall-clock Unix nanoseconds and is replaced
// in tests.
struct SyncSettings {
  int64_t holdTimeoutMs = 1000;
  std::function<int64_t()> nowNanos;  // empty: the system clock
  // Called by each worker as it takes an item ("remover", "notifier", "processor",
  // "clear"); a test makes it throw to see the worker restarted.
  std::function<void(const char* worker)> faultHook;

  int64_t Now() const;
};
using SettingsPtr = std::shared_ptr<const SyncSettings>;
SettingsPtr DefaultSettings();

// Descriptive data of an object: stored as the initial scene gave it, never read or changed.
struct ObjectMeta {
  std::string Id;
  std::string Name;
  std::string FileType;
  std::string Category;
  int32_t FileSize = 0;
  std::string RelateName;

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("id", Id);
    f.OmitEmpty("name", Name);
    f.OmitEmpty("file_type", FileType);
    f.OmitEmpty("category", Category);
    f.OmitEmpty("file_size", FileSize);
    f.OmitEmpty("relate_name", RelateName);
  }
};

// The device that last changed an object, and when (Unix nanoseconds).
struct ObjectLockInfo {
  std::string LockHolder;
  int64_t LockTimestamp = 0;

  template <class F>
  void JsonFields(F& f) const {
    f("lock_holder", LockHolder);
    f("lock_timestamp", LockTimestamp);
  }
};
std::shared_ptr<ObjectLockInfo> NewObjectLockInfo(const std::string& holder, int64_t nowNanos);

struct ShowObject {
  std::string ShowId;
  std::string OwnerId;
  bool Enabled = false;
  utils::NullableList<float> Pr;      // null when never given
  utils::NullableList<float> PrInit;  // null when never given
  std::string ObjType;
  std::shared_ptr<const ObjectMeta> Meta;  // shared by every copy of the object
  std::shared_ptr<ObjectLockInfo> LockInfo;

  // Archive form: every key present, pr/pr_init/lock_info null when absent, meta left out
  // when absent.
  template <class F>
  void JsonFields(F& f) const {
    f("show_id", ShowId);
    f("owner_id", OwnerId);
    f("enabled", Enabled);
    f("pr", Pr);
    f("pr_init", PrInit);
    f("obj_type", ObjType);
    f.OmitEmpty("meta", Meta);
    f("lock_info", LockInfo);
  }

  // A separate object: its own holder record (the meta record stays shared).
  ShowObject Copy() const;
};

// The entry of an object in a sync message (show_id, enabled, pr, pr_init, obj_type).
syncmsg::MsgEntry ToMsgEntry(const ShowObject& o, int32_t opType);

using SceneObjects = std::map<std::string, ShowObject>;

// ---- frames ----

enum OperationType : int { OpRemove = 0, OpUpdate = 1 };

struct FrameObject {
  ShowObject Object;
  OperationType OpType = OpUpdate;
};

struct FrameObjects : std::vector<FrameObject> {
  void addObject(const ShowObject& o, OperationType op) { push_back(FrameObject{o.Copy(), op}); }
  void addObjects(const FrameObjects& other) {
    for (const auto& fo : other) addObject(fo.Object, fo.OpType);
  }
};

class Frame {
 public:
  Frame(int64_t version, FrameObjects objects)
      : Version(version), Objects(std::move(objects)) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  const int64_t Version;
  const FrameObjects Objects;  // the updates of the change, then its removals

  // is_full false, the objects in order; the caller sets the version.
  syncmsg::SyncMsg toSyncMsg() const;
  // The wire text of each object's entry, made once on first use.
  const std::vector<std::string>& Wire() const;

 private:
  mutable std::once_flag wireOnce_;
  mutable std::vector<std::string> wire_;
};
using FramePtr = std::shared_ptr<const Frame>;

// Nominal capacity of a series; trimming starts above three quarters of it and removes half.
inline constexpr int64_t FRAME_LIST_MAX_SIZE = 2000;

class Series {
 public:
  // Appends the frame as the newest, then trims.
  void AddFrame(FramePtr f);
  // The incremental message for a device at version v, or none (it then gets the full scene).
  std::optional<syncmsg::SyncMsg> getIncMessages(int64_t v) const;
  // The same message as wire text of its SyncMsg, with its version.
  std::optional<std::pair<int64_t, std::string>> getIncWire(int64_t v) const;

  size_t Size() const;
  std::vector<int64_t> Versions() const;  // for checks

 private:
  void tryMoveForward();
  // Frames to send to a device at v, or false.
  bool framesAfter(int64_t v, std::vector<FramePtr>& out) const;

  mutable std::shared_mutex mu_;
  std::deque<FramePtr> FrameList;  // oldest first; versions rise by 1
};

// ---- scene ----

extern const utils::Status ERR_SCENE_ALREADY_INITIALIZED;
extern const utils::Status ERR_SCENE_NOT_INITIALIZED;
extern const utils::Status ERR_SHOW_OBJECT_NOT_FOUND;
extern const utils::Status ERR_SHOW_OBJECT_LOCKED_BY_OTHERS;

// A message ready for the devices: its SyncMsg wire text, made once and shared by every
// device that is sent it.
struct OutMsg {
  int64_t version = 0;
  std::shared_ptr<const std::string> body;
};

class Scene {
 public:
  Scene(std::string name, SettingsPtr settings);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  utils::Status Init(SceneObjects objects);
  bool IsInitialized() const;
  bool IsVersionNewest(int64_t v) const;
  int64_t GetVersion() const;
  const std::string& SceneName() const { return name_; }

  syncmsg::SyncMsg ToSyncMsg() const;
  syncmsg::SyncMsg GetSyncMsg(int64_t v) const;
  // GetSyncMsg as shared wire text: devices asking for the same step of the same state get
  // the same bytes, and the full scene reuses each object's entry until the object changes.
  OutMsg GetOutMsg(int64_t v) const;
  utils::Result<std::string> GetArchiveForSave() const;

  // One incoming message, as the room's processor applies it: under the write lock the
  // updates (by `sender`), then the removals; a version step and a frame when anything
  // changed. True when a frame was made.
  bool Apply(const std::string& sender, const SceneObjects& updates,
             const SceneObjects& removals);

  // A departing device's own objects (owner_id == name) leave the table, without a frame or
  // a version step; their ids count as removed. Takes the write lock.
  void RemoveOwnedObjects(const std::string& name);

  // ---- pieces of Apply; the caller holds the write lock ----
  std::shared_mutex& Mutex() const { return mu_; }
  std::pair<utils::Status, FrameObjects> updateShowObjects(const std::string& sender,
                                                           const SceneObjects& in);
  std::pair<utils::Status, FrameObjects> removeShowObjects(const SceneObjects& in);
  void removeShowObject(const ShowObject& o);

  // Copies for checks (take the read lock).
  SceneObjects ObjectsCopy() const;
  bool IsRemoved(const std::string& showId) const;
  size_t FrameCount() const;

 private:
  utils::Status updateShowObject(const std::string& sender, const ShowObject& in, int64_t now,
                                 ShowObject* heldCopy);
  void changedLocked() { ++rev_; }
  OutMsg fullLocked() const;

  const std::string name_;
  const SettingsPtr settings_;
  mutable std::shared_mutex mu_;
  int64_t Version = 0;
  bool Initialized = false;
  SceneObjects Objects;
  std::set<std::string> removedObjects;
  std::unique_ptr<Series> series;

  // Shared encodings, valid for one state (rev_) of the scene.
  uint64_t rev_ = 0;
  mutable std::mutex cacheMu_;
  mutable uint64_t cacheRev_ = UINT64_MAX;
  mutable OutMsg cachedFull_;
  mutable std::map<int64_t, OutMsg> cachedInc_;  // by the device's version
  mutable std::map<std::string, std::pair<uint64_t, std::string>> entryWire_;  // by key
  std::map<std::string, uint64_t> objRev_;  // bumped when an object changes
};

}  // namespace live
