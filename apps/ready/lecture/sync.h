// Mirroring of the cloud's lecturers and lectures into biz_lecturer and biz_lecture_meta:
// the server tells the meta server which ids it holds and applies the records to add and the
// ids to remove, lecturers first, lectures second. A loop does this at start and after every
// tick of a 10-minute timer; "/sync/lecture" of "/ready" runs a manual sync beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/chan.h"
#include "utils/status.h"

namespace lecture {

struct Lecturer {
  static constexpr std::string_view kTableName = "biz_lecturer";

  std::string LecturerId;
  std::string Name;
  std::string Gender;
  std::string Title;
  std::string Phone;
  std::string Mobile;
  std::string Office;

  template <class C>
  void DbColumns(C& c) {
    c("lecturerId", LecturerId, drivers::kKey);
    c("name", Name);
    c("gender", Gender);
    c("title", Title);
    c("phone", Phone);
    c("mobile", Mobile);
    c("office", Office);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("lecturerId", LecturerId);
    f("name", Name);
    f("gender", Gender);
    f("title", Title);
    f("phone", Phone);
    f("mobile", Mobile);
    f("office", Office);
  }

  utils::Result<std::vector<std::string>> GetIds() const;
  // One lecturer sync with the cloud ("/lecturer/meta/sync").
  utils::Status Sync();
};

// A marker in `signal` asks the sync loop for one more pass (capacity 1).
extern const std::shared_ptr<utils::Chan<utils::Unit>> signal;
// While its one place is taken, a manual lecture sync runs (capacity 1).
extern const std::shared_ptr<utils::Chan<utils::Unit>> SinalManual;

// The 10-minute timer: from load, every period a marker is put into `signal` (waiting while
// the place is taken). Load-time set-up; calling it again does nothing.
void InitSyncTimer();
// The timer's period (600 s); tests shorten it. Read at every tick.
void SetSyncPeriod(std::chrono::milliseconds p);

// Start function: the sync loop on a task of its own (once). Always ok: failed passes are
// only logged.
utils::Status InitSyncLecture();
// One pass of the loop: lecturers, then (when they succeeded) lectures; failures logged.
void SyncOnce();
// Passes that the loop has finished (tests).
int64_t SyncPasses();
// True once the loop has ended, which happens only when `signal` is closed (tests).
bool SyncLoopEnded();

// One manual sync: the lecturer sync's failure is returned, the lecture sync's only logged.
utils::Status SyncLectureManual();

}  // namespace lecture
