/*
 * Each sync reads the ids held in a table, posts them to the meta server, decodes the answer into
 * records to insert and ids to delete, and applies both in one transaction. A failure before that
 * transaction leaves the table as it was. Two detached tasks drive the regular syncs: the timer
 * puts markers into `signal`, and the loop runs one pass at once and then one for each marker it
 * takes. A manual sync runs on its caller's thread and does not use `signal`. The period, pass
 * count and end flag are atomics because tasks and callers touch them from different threads.
 */
#include "apps/ready/lecture/sync.h"

#include <mutex>

#include "apps/ready/lecture/lecture.h"
#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/meta/jsonread.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/webpage.h"

namespace lecture {

namespace jr = meta::jsonread;

// With one place, at most one further pass can be waiting. A marker put in during a pass stays
// there and starts the next pass as soon as the loop comes back to Recv.
const std::shared_ptr<utils::Chan<utils::Unit>> signal = std::make_shared<utils::Chan<utils::Unit>>(1);
const std::shared_ptr<utils::Chan<utils::Unit>> SinalManual = std::make_shared<utils::Chan<utils::Unit>>(1);

namespace {

std::atomic<int64_t> periodMs{600000};
std::atomic<int64_t> passes{0};
std::atomic<bool> loopEnded{false};
std::once_flag timerOnce, loopOnce;

drivers::SqlDb* Db() { return drivers::SQLDB; }
utils::Status NoDb() { return utils::Status::Error("sql database is not initialised"); }

// POSTs the ids to the meta server path; the reply body on a status below 300.
utils::Result<std::string> PostIds(const std::string& path, const std::vector<std::string>& ids, bool jsonType,
                                   std::string_view what) {
  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + path;
  wp.Method = "POST";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  if (jsonType) wp.SetHeader("Content-Type", "application/json");
  // The body is the id list alone. An empty list is sent too, so a table without rows can still be
  // filled.
  wp.Body = std::make_shared<utils::StringReader>(utils::JsonEncode(ids));
  if (utils::Status st = wp.DoRequest(); !st.ok()) return st;
  if (wp.StatusCode > 299) return utils::Status::Errorf("{} sync failed, cloud return status: {}", what, wp.StatusCode);
  return std::move(wp.RespBody);
}

// The "insert" and "delete" lists of a sync answer's data (absent or null: empty).
utils::Status Lists(const nlohmann::json& data, std::vector<const nlohmann::json*>& inserts,
                    std::vector<std::string>& deletes) {
  // Null data means nothing to change: both lists stay empty, and the caller goes on to commit a
  // transaction without statements.
  if (data.is_null()) return utils::OkStatus();
  if (!data.is_object()) return jr::TypeError("data", data, "object");
  if (const nlohmann::json* ins = jr::Find(data, "insert"); ins && !ins->is_null()) {
    if (!ins->is_array()) return jr::TypeError("insert", *ins, "array");
    // These pointers refer into `data`, so the parsed answer must outlive them. Both Sync methods
    // keep it in a local until they return.
    for (const auto& e : *ins) inserts.push_back(&e);
  }
  if (const nlohmann::json* del = jr::Find(data, "delete"); del && !del->is_null()) {
    if (!del->is_array()) return jr::TypeError("delete", *del, "array");
    for (const auto& e : *del) {
      if (!e.is_string()) return jr::TypeError("delete", e, "string");
      deletes.push_back(e.get<std::string>());
    }
  }
  return utils::OkStatus();
}

utils::Result<Lecturer> LecturerFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.Lecturer", j.type_name());
  }
  Lecturer l;
  // The braced list runs all the Text calls before the loop looks at the first status. With
  // several bad fields, the one listed first is reported, and the half-filled record is dropped.
  for (utils::Status st : {jr::Text(j, "lecturerId", l.LecturerId), jr::Text(j, "name", l.Name),
                           jr::Text(j, "gender", l.Gender), jr::Text(j, "title", l.Title),
                           jr::Text(j, "phone", l.Phone), jr::Text(j, "mobile", l.Mobile),
                           jr::Text(j, "office", l.Office)}) {
    if (!st.ok()) return st;
  }
  return l;
}

// Inserts and deletes of one sync in one transaction: all or nothing.
template <class Rec>
utils::Status Apply(std::vector<Rec>& inserts, const std::vector<std::string>& deletes, std::string_view deleteSql) {
  if (!Db()) return NoDb();
  auto tx = Db()->Begin();
  if (!tx.ok()) return tx.status();
  // Inserts run before deletes, so an id that appears in both lists ends up removed.
  for (auto& r : inserts) {
    if (utils::Status st = (*tx)->Insert(r); !st.ok()) {
      (*tx)->Rollback();
      return st;
    }
  }
  for (const auto& id : deletes) {
    // Only a failed statement undoes the sync. The returned value is not looked at, so an id that
    // matches no row is accepted.
    if (auto n = (*tx)->Exec(deleteSql, id); !n.ok()) {
      (*tx)->Rollback();
      return n.status();
    }
  }
  if (utils::Status st = (*tx)->Commit(); !st.ok()) {
    (*tx)->Rollback();
    return st;
  }
  return utils::OkStatus();
}

// Both tasks hold the channel themselves: they run until the process ends, past the
// destruction of the package's own handle.
void TimerLoop(std::shared_ptr<utils::Chan<utils::Unit>> ch) {
  for (;;) {
    // The sleep comes first, so the first marker arrives one full period after the start. The
    // period is read before each sleep, and a change takes effect only after the current one.
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs.load()));
    ch->Send(utils::Unit{});
  }
}

void SyncLoop(std::shared_ptr<utils::Chan<utils::Unit>> ch) {
  for (;;) {
    SyncOnce();
    // Counts finished passes, failed ones included, since SyncOnce only logs its errors.
    passes.fetch_add(1);
    if (!ch->Recv().has_value()) break;  // closed: only tests end the loop
  }
  loopEnded.store(true);
}

}  // namespace

utils::Result<std::vector<std::string>> Lecturer::GetIds() const {
  if (!Db()) return NoDb();
  std::vector<std::string> ids;
  utils::Status st = Db()->SelectColumn(ids, "select lecturerId from biz_lecturer");
  if (!st.ok()) return st;
  return ids;
}

utils::Status Lecturer::Sync() {
  auto ids = GetIds();
  if (!ids.ok()) return ids.status();
  auto body = PostIds("/lecturer/meta/sync", *ids, true, "lecturer");
  if (!body.ok()) return body.status();
  auto resp = cons::ParseResponse(*body);
  if (!resp.ok()) return resp.status();
  // The reply carries its own code besides the HTTP status, and both must be good before its data
  // is used.
  if (resp->Code != cons::STATUS_OK) {
    return utils::Status::Errorf("lecturer sync failed, cloud return data status: {}", resp->Code);
  }
  std::vector<const nlohmann::json*> ins;
  std::vector<std::string> del;
  if (utils::Status st = Lists(resp->Data, ins, del); !st.ok()) return st;
  std::vector<Lecturer> recs;
  // All records are decoded before the transaction begins, so one malformed record rejects the
  // whole answer and no delete is applied either.
  for (const auto* j : ins) {
    auto l = LecturerFromJson(*j);
    if (!l.ok()) return l.status();
    recs.push_back(std::move(*l));
  }
  return Apply(recs, del, "delete from biz_lecturer where lecturerId = ?");
}

utils::Status Lecture::Sync() {
  auto ids = GetIds();
  if (!ids.ok()) return ids.status();
  auto body = PostIds("/lecture/meta/sync", *ids, false, "lecture");
  if (!body.ok()) return body.status();
  auto resp = cons::ParseResponse(*body);
  if (!resp.ok()) return resp.status();
  std::vector<const nlohmann::json*> ins;
  std::vector<std::string> del;
  if (utils::Status st = Lists(resp->Data, ins, del); !st.ok()) return st;
  std::vector<Lecture> recs;
  for (const auto* j : ins) {
    auto l = LectureFromJson(*j);
    if (!l.ok()) return l.status();
    recs.push_back(std::move(*l));
  }
  return Apply(recs, del, "delete from biz_lecture_meta where lectureId = ?");
}

void InitSyncTimer() {
  // The thread gets its own copy of the channel pointer, which keeps the channel alive for the
  // detached task.
  std::call_once(timerOnce, [] { std::thread(TimerLoop, signal).detach(); });
}

void SetSyncPeriod(std::chrono::milliseconds p) { periodMs.store(p.count()); }

void SyncOnce() {
  if (utils::Status st = Lecturer{}.Sync(); !st.ok()) {
    utils::LogError("{}", st.message());
    return;
  }
  if (utils::Status st = Lecture{}.Sync(); !st.ok()) utils::LogError("{}", st.message());
}

utils::Status InitSyncLecture() {
  // Returns without waiting for the first pass, so callers cannot assume the tables are up to date
  // yet.
  std::call_once(loopOnce, [] { std::thread(SyncLoop, signal).detach(); });
  return utils::OkStatus();
}

int64_t SyncPasses() { return passes.load(); }
bool SyncLoopEnded() { return loopEnded.load(); }

utils::Status SyncLectureManual() {
  utils::LogInfo("start sync lecturer manually.");
  // Lectures are not tried after a lecturer failure, the same order as in SyncOnce. This run is
  // not counted in SyncPasses.
  if (utils::Status st = Lecturer{}.Sync(); !st.ok()) {
    utils::LogError("{}", st.message());
    return st;
  }
  utils::LogInfo("lecturer sync-ed");
  utils::LogInfo("start sync lecture.");
  if (utils::Status st = Lecture{}.Sync(); !st.ok()) utils::LogError("{}", st.message());
  utils::LogInfo("lecture sync-ed");
  return utils::OkStatus();
}

}  // namespace lecture
