// Table records of live synchronisation: the applications and rooms the cloud side defines
// (listed only), the stored anchor blob of an app's room, saved scene archives (also sent to
// the cloud's meta server) and named version numbers. Every operation is one statement on
// drivers::SQLDB with "?" placeholders bound to the values.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/json.h"
#include "utils/status.h"

namespace models {

// An application (biz_apps; key appId, made by the database).
struct AppMeta {
  static constexpr std::string_view kTableName = "biz_apps";
  int64_t AppId = 0;
  std::string AppName;
  std::string CreateTime;

  template <class C>
  void DbColumns(C& c) {
    c("appId", AppId, drivers::kAutoIncrement);
    c("appName", AppName);
    c("createTime", CreateTime);
  }
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("appId", AppId);
    f.OmitEmpty("appName", AppName);
    f("createTime", CreateTime);
  }

  bool Validate() const;
  // Inserts the row ("invalid app meta." when invalid); AppId receives the new key.
  utils::Status Save();
  utils::Result<bool> Exists() const;
};

class AppMetas : public std::vector<AppMeta> {
 public:
  // All rows ("select * from biz_apps"), appended.
  utils::Status Get();
  bool Contains(int64_t appId) const;
  std::set<int64_t> ToMap() const;
  void JsonWrite(utils::JsonWriter& w) const { w.Value(static_cast<const std::vector<AppMeta>&>(*this)); }
};

// A room of an application (sync_app_room; key roomId).
struct SyncAppRoom {
  static constexpr std::string_view kTableName = "sync_app_room";
  std::string RoomId;
  int64_t AppId = 0;
  std::string RoomName;

  template <class C>
  void DbColumns(C& c) {
    c("roomId", RoomId, drivers::kKey);
    c("appId", AppId);
    c("roomName", RoomName);
  }
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("roomId", RoomId);
    f("appId", AppId);
    f("roomName", RoomName);
  }

  bool Validate() const;
  utils::Status Save();  // "invalid sync app room." when invalid
  utils::Result<bool> Exists() const;
};

class SyncAppRooms : public std::vector<SyncAppRoom> {
 public:
  // The rooms of one application, given its id as text.
  utils::Status GetByApp(const std::string& appId);
  utils::Status Get();
  bool Contains(const std::string& roomId) const;
  std::set<std::string> ToMap() const;
  void JsonWrite(utils::JsonWriter& w) const { w.Value(static_cast<const std::vector<SyncAppRoom>&>(*this)); }
};

// The stored anchor blob of an app's room (sync_anchor; no key; one row per app and room).
struct SyncAnchor {
  static constexpr std::string_view kTableName = "sync_anchor";
  int64_t AppId = 0;
  std::string RoomName;
  std::string FileName;
  std::string File;  // the blob
  int64_t FileSize = 0;
  std::string CreateTime;

  template <class C>
  void DbColumns(C& c) {
    c("appId", AppId);
    c("roomName", RoomName);
    c("fileName", FileName);
    c("file", File, drivers::kBlob);
    c("fileSize", FileSize);
    c("createTime", CreateTime);
  }

  bool Validate() const;
  // Whether a row exists for AppId and RoomName (a query failure is returned).
  utils::Result<bool> Exists() const;
  utils::Status Save();    // "invalid sync anchor." when invalid
  utils::Status Update();  // file name, blob and size of the row; CreateTime keeps its value
  // The fileName of the one row of AppId and RoomName; failures are logged and returned.
  utils::Result<std::string> FindFileName() const;
  // Fills this record from the one row of AppId and RoomName.
  utils::Status QueryByAppAndRoom();
};

// A saved scene archive (sync_archives; key archiveId).
struct SyncArchive {
  static constexpr std::string_view kTableName = "sync_archives";
  std::string ArchiveId;
  std::string ArchiveName;
  std::string ArchiveType;
  std::string ArchiveContent;      // the scene's JSON text, stored as bytes
  utils::RawJson ArchiveContentRaw;  // the same text, embedded as JSON when sent; not stored
  int64_t AppId = 0;
  std::string RoomId;
  std::string CreateTime;          // RFC 3339, local zone, seconds
  int64_t CreateTimeEpoc = 0;      // the same instant in Unix seconds
  std::string Comment;
  std::string DeviceId;

  template <class C>
  void DbColumns(C& c) {
    c("archiveId", ArchiveId, drivers::kKey);
    c("archiveName", ArchiveName);
    c("archiveType", ArchiveType);
    c("archiveContent", ArchiveContent, drivers::kBlob);
    c("appId", AppId);
    c("roomId", RoomId);
    c("createTime", CreateTime);
    c("createTimeEpoc", CreateTimeEpoc);
    c("comment", Comment);
    c("deviceId", DeviceId);
  }
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("archiveId", ArchiveId);
    f.OmitEmpty("archiveName", ArchiveName);
    f.OmitEmpty("archiveType", ArchiveType);
    f.OmitEmpty("archiveContent", ArchiveContentRaw);
    f.OmitEmpty("appId", AppId);
    f.OmitEmpty("roomId", RoomId);
    f.OmitEmpty("createTime", CreateTime);
    f.OmitEmpty("createTimeEpoc", CreateTimeEpoc);
    f.OmitEmpty("comment", Comment);
    f.OmitEmpty("deviceId", DeviceId);
  }

  bool Validate() const;
  utils::Status Save();  // "invalid sync archive." when invalid
  // Fills this record from the row of ArchiveId; ArchiveContentRaw = the loaded content.
  utils::Status Get();
  utils::Result<bool> Exists() const;
  // Sends the archive to the cloud's meta server ("/live/upload/archive").
  utils::Status Upload() const;
  // The upload body: compact JSON, "<", ">" and "&" escaped, the content embedded as JSON
  // (fails when the content is not valid JSON).
  utils::Result<std::string> UploadBody() const;
};

// A new archive: a version-1 UUID id, the current local time as RFC 3339 text and as Unix
// seconds, and the content both as stored bytes and as embedded JSON.
SyncArchive NewSyncArchive(const std::string& name, const std::string& archive_type,
                           const std::string& content, int64_t app_id, const std::string& room_id,
                           const std::string& comment, const std::string& device_id);

// The current local time as RFC 3339 text with seconds and the zone offset ("Z" for UTC).
std::string NowRFC3339(int64_t* unixSeconds = nullptr);

// A named version number (biz_versions; key id).
struct Version {
  static constexpr std::string_view kTableName = "biz_versions";
  std::string Id;
  std::string Name;
  int64_t VersionNum = 0;
  int64_t UpdateTime = 0;

  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kKey);
    c("name", Name);
    c("versionNum", VersionNum);
    c("updateTime", UpdateTime);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("id", Id);
    f("name", Name);
    f("versionNum", VersionNum);
    f("updateTime", UpdateTime);
  }

  utils::Status Insert();  // not validated
  utils::Result<bool> Exists() const;
  // VersionNum of the latest row of Name (0 when none); "Version.Name can not be empty.".
  utils::Status Get();
  bool Validate() const;
};

// Adds the records above to the table registry (start-up step 11).
utils::Status RegisterTables(drivers::TableRegistry& reg);

}  // namespace models
