/*
 * Runs the inserts, updates and lookups of the live-sync records on drivers::SQLDB and returns
 * failures as statuses instead of throwing them. The queries reach the database through one
 * checked accessor; the Save methods validate and then share one insert helper, and the Exists
 * methods share one text query. A scene archive is built with its id and times, stored, read back
 * by id, and encoded as JSON for a POST to the meta server. The record types are also handed to
 * the table registry here.
 */
#include "models/models.h"

#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "config/config.h"
#include "cons/cons.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "utils/webpage.h"

namespace models {

namespace {

// The pointer is read on each call, so a query made before the database is set up returns an error
// instead of dereferencing null.
utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("mysql database is not initialised");
  return drivers::SQLDB;
}

// An empty string also gives npos and so counts as blank; "\t " is blank, " a " is not.
bool Blank(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  return b == std::string_view::npos;
}

// A text query that gives a non-empty value.
template <class... A>
utils::Result<bool> NonEmpty(std::string_view sql, const A&... args) {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto v = (*db)->SelectStr(sql, args...);
  if (!v.ok()) return v.status();
  // The answer rests on the selected text, not on the row: a row whose selected column is empty
  // gives false.
  return !v->empty();
}

// rec is not const because an insert can write to the record: AppMeta's generated key comes back
// in AppId.
template <class T>
utils::Status InsertRow(T& rec) {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(rec);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AppMeta

bool AppMeta::Validate() const { return !Blank(AppName) && !Blank(CreateTime); }

utils::Status AppMeta::Save() {
  // AppId is not part of the check, since the database makes it during the insert.
  if (!Validate()) return utils::Status::Error("invalid app meta.");
  return InsertRow(*this);
}

utils::Result<bool> AppMeta::Exists() const {
  return NonEmpty("select appName from biz_apps where appId = ?", AppId);
}

utils::Status AppMetas::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(static_cast<std::vector<AppMeta>&>(*this), "select * from biz_apps");
}

bool AppMetas::Contains(int64_t appId) const {
  for (const auto& a : *this)
    if (a.AppId == appId) return true;
  return false;
}

// Gives the ids sorted and without duplicates, for repeated lookups where Contains would scan the
// whole list each time.
std::set<int64_t> AppMetas::ToMap() const {
  std::set<int64_t> s;
  for (const auto& a : *this) s.insert(a.AppId);
  return s;
}

// ---------------------------------------------------------------------------------------
// SyncAppRoom

bool SyncAppRoom::Validate() const { return !Blank(RoomId) && !Blank(RoomName) && AppId != 0; }

utils::Status SyncAppRoom::Save() {
  if (!Validate()) return utils::Status::Error("invalid sync app room.");
  return InsertRow(*this);
}

utils::Result<bool> SyncAppRoom::Exists() const {
  return NonEmpty("select roomId from sync_app_room where roomId = ?", RoomId);
}

utils::Status SyncAppRooms::GetByApp(const std::string& appId) {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(static_cast<std::vector<SyncAppRoom>&>(*this),
                       "select * from sync_app_room where appId = ?", appId);
}

utils::Status SyncAppRooms::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(static_cast<std::vector<SyncAppRoom>&>(*this), "select * from sync_app_room");
}

bool SyncAppRooms::Contains(const std::string& roomId) const {
  for (const auto& r : *this)
    if (r.RoomId == roomId) return true;
  return false;
}

std::set<std::string> SyncAppRooms::ToMap() const {
  std::set<std::string> s;
  for (const auto& r : *this) s.insert(r.RoomId);
  return s;
}

// ---------------------------------------------------------------------------------------
// SyncAnchor

bool SyncAnchor::Validate() const {
  return !Blank(FileName) && !Blank(RoomName) && AppId != 0 && !Blank(CreateTime);
}

// The table has no key column, so the pair of AppId and RoomName identifies the row here and in
// the queries below.
utils::Result<bool> SyncAnchor::Exists() const {
  return NonEmpty("select fileName from sync_anchor where appId = ? and roomName = ?", AppId, RoomName);
}

utils::Status SyncAnchor::Save() {
  if (!Validate()) return utils::Status::Error("invalid sync anchor.");
  return InsertRow(*this);
}

utils::Status SyncAnchor::Update() {
  // CreateTime must be filled in even though the statement does not write it, because this is the
  // same check that Save uses.
  if (!Validate()) return utils::Status::Error("invalid sync anchor.");
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Exec("update sync_anchor set fileName = ?, file = ?,fileSize =? where appId = ? and roomName =? ",
                       FileName, drivers::Blob(File), FileSize, AppId, RoomName);
  // Only the statement's status is passed on, not the row count; Exists tells whether the row is
  // there.
  return n.status();
}

utils::Result<std::string> SyncAnchor::FindFileName() const {
  auto db = DB();
  if (!db.ok()) {
    utils::LogError("FindFileName err:{}", db.message());
    return db.status();
  }
  // Reads into a separate record, so this one stays unchanged; QueryByAppAndRoom overwrites it
  // instead.
  SyncAnchor row;
  utils::Status st = (*db)->SelectOne(row, "select * from sync_anchor where appId =? and roomName =? ", AppId, RoomName);
  if (!st.ok()) {
    utils::LogError("FindFileName err:{}", st.message());
    return st;
  }
  return row.FileName;
}

utils::Status SyncAnchor::QueryByAppAndRoom() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectOne(*this, "select * from sync_anchor where appId = ? and roomName = ?", AppId, RoomName);
}

// ---------------------------------------------------------------------------------------
// SyncArchive

std::string NowRFC3339(int64_t* unixSeconds) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // localtime_r fills the caller's struct, so threads do not share a static buffer as with
  // localtime.
  localtime_r(&t, &tm);
  // Taken from the same t as the text, so both name the same second.
  if (unixSeconds) *unixSeconds = static_cast<int64_t>(t);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart first, since dividing a negative offset would give negative hours and
  // minutes. For -12600 seconds, off becomes 12600, 12600 / 3600 is 3 and 1800 / 60 is 30, giving
  // "-03:30".
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Nothing is validated here; a blank name or a zero app id is reported when Save runs.
SyncArchive NewSyncArchive(const std::string& name, const std::string& archive_type,
                           const std::string& content, int64_t app_id, const std::string& room_id,
                           const std::string& comment, const std::string& device_id) {
  SyncArchive a;
  a.ArchiveId = utils::NewV1().String();
  a.ArchiveName = name;
  a.ArchiveType = archive_type;
  a.ArchiveContent = content;
  a.ArchiveContentRaw = utils::RawJson(content);
  a.AppId = app_id;
  a.RoomId = room_id;
  a.CreateTime = NowRFC3339(&a.CreateTimeEpoc);
  a.Comment = comment;
  a.DeviceId = device_id;
  return a;
}

// Comment may be blank. The content only has to be non-empty; whether it is valid JSON shows up in
// UploadBody.
bool SyncArchive::Validate() const {
  return !Blank(ArchiveId) && !Blank(ArchiveName) && !Blank(ArchiveType) && !Blank(RoomId) &&
         !Blank(CreateTime) && CreateTimeEpoc > 0 && !Blank(DeviceId) && !ArchiveContent.empty() &&
         AppId > 0;
}

utils::Status SyncArchive::Save() {
  if (!Validate()) return utils::Status::Error("invalid sync archive.");
  return InsertRow(*this);
}

utils::Status SyncArchive::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  utils::Status st = (*db)->SelectOne(*this, "select * from sync_archives where archiveId = ?", ArchiveId);
  if (!st.ok()) return st;
  // The raw copy is not a column, so the select does not fill it; without this line the JSON
  // output would still carry the earlier content.
  ArchiveContentRaw = utils::RawJson(ArchiveContent);
  return st;
}

utils::Result<bool> SyncArchive::Exists() const {
  return NonEmpty("select archiveId from sync_archives where archiveId = ?", ArchiveId);
}

utils::Result<std::string> SyncArchive::UploadBody() const {
  try {
    // The encoder reads ArchiveContentRaw, not ArchiveContent, so code that changes the content
    // must set both. An exception from encoding becomes an error status here.
    return utils::JsonEncode(*this);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
}

utils::Status SyncArchive::Upload() const {
  auto body = UploadBody();
  if (!body.ok()) return body.status();
  utils::WebPage wp;
  wp.Method = "POST";
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + std::string(cons::API.LIVE_UPLOAD_ARCHIVE);
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.Body = std::make_shared<utils::StringReader>(std::move(*body));  // no Content-Type
  if (utils::Status st = wp.DoRequest(); !st.ok()) return st;
  // DoRequest's own status is checked first, then the HTTP code: 299 passes, while 302 and 404 are
  // errors.
  if (wp.StatusCode >= 300) return utils::Status::Errorf("upload archive failed,status code: {}", wp.StatusCode);
  return {};
}

// ---------------------------------------------------------------------------------------
// Version

utils::Status Version::Insert() { return InsertRow(*this); }

utils::Result<bool> Version::Exists() const {
  return NonEmpty("select name from biz_versions where name = ?", Name);
}

utils::Status Version::Get() {
  if (Blank(Name)) return utils::Status::Error("Version.Name can not be empty.");
  auto db = DB();
  if (!db.ok()) return db.status();
  // Several rows may share a name, as the key is the id. The newest row wins, not the highest
  // number: version 3 at time 100 and version 2 at time 200 give 2.
  auto v = (*db)->SelectInt("select versionNum from biz_versions where name = ? order by updateTime desc limit 1", Name);
  if (!v.ok()) return v.status();
  // Only VersionNum is filled in; Id and UpdateTime keep their values, and a failed query changes
  // nothing.
  VersionNum = *v;
  return {};
}

bool Version::Validate() const { return !Blank(Id) && !Blank(Name) && VersionNum > 0 && UpdateTime > 0; }

// ---------------------------------------------------------------------------------------

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  // The braced list is built before the loop starts, so all five records are added, left to right,
  // even if an early one fails; the first error is returned.
  for (utils::Status st : {reg.Add<AppMeta>(), reg.Add<SyncAppRoom>(), reg.Add<SyncArchive>(),
                           reg.Add<Version>(), reg.Add<SyncAnchor>()})
    if (!st.ok()) return st;
  return {};
}

}  // namespace models
