// Lectures: a row of biz_lecture_meta and the JSON of a lecture towards the cloud and the
// clients. One upload attempt of a submission builds a Lecture, has every part's video
// transcoded (Package), stores each part's model, MP4 and screenshot tar in the file store and
// imports the screenshots (SaveToOss), and commits the lecture to the cloud's meta server,
// which gives it its id and its stored metadata text (Commit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/ready/lecture/submit.h"
#include "drivers/sqldb.h"
#include "filesystem/meta/journal.h"
#include "utils/files.h"
#include "utils/status.h"

namespace lecture {

// Journal owner and folder of every lecture file.
inline constexpr std::string_view kLectureOwner = "01";
inline constexpr std::string_view kLectureFolder = "/root/lecture";

// How long Save waits for the upload manager's done signal (600 s; tests shorten it).
void SetSaveDoneWait(std::chrono::milliseconds d);
std::chrono::milliseconds SaveDoneWait();

// One part of a lecture (JSON only).
struct LectureContent {
  int64_t RecordTime = 0;
  std::string ScreenshotPrefix;
  std::string VideoName;
  std::string VideoStream;
  std::string HLSName;
  std::string HLSSubLocation;
  std::string VideoResolution;
  std::string ScreenshotName;
  int64_t Duration = 0;
  int64_t VideoSize = 0;
  std::string ModelName;
  int64_t ModelOffset = 0;
  int64_t ModelSize = 0;
  std::string ModelFullName;  // path of the model file on the server machine; not in JSON

  template <class F>
  void JsonFields(F& f) const {
    f("recordTime", RecordTime);
    f("screenshotPrefix", ScreenshotPrefix);
    f("videoName", VideoName);
    f("videoStream", VideoStream);
    f("hlsName", HLSName);
    f("hlsSubLocation", HLSSubLocation);
    f("videoResolution", VideoResolution);
    f("screenshotName", ScreenshotName);
    f("duration", Duration);
    f("videoSize", VideoSize);
    f("modelName", ModelName);
    f("modelOffset", ModelOffset);
    f("modelSize", ModelSize);
  }
};

struct Lecture {
  static constexpr std::string_view kTableName = "biz_lecture_meta";

  std::string LectureId;
  std::string Name;
  std::string LecturerId;
  int64_t AppId = 0;
  std::string Description;
  int64_t TotalDuration = 0;
  int64_t CreateTime = 0;
  std::string ClientName;
  std::string DYXName;
  int64_t VideoSize = 0;
  int64_t ModelSize = 0;
  bool IsPublished = false;
  std::string Meta;
  std::string HlsBaseUrl;  // not stored; set when listing
  int64_t Version = 0;
  // Not stored. Never filled (a lecture read from JSON without parts) is null; a lecture
  // built from a submission always has a list, empty when it has no parts.
  std::optional<std::vector<LectureContent>> Content;
  // Not stored, not in JSON: results of this attempt that the transcoding service still holds
  // (made by Package, taken by SaveToOss).
  std::vector<std::string> PendingTransFiles;

  template <class C>
  void DbColumns(C& c) {
    c("lectureId", LectureId, drivers::kKey);
    c("name", Name);
    c("lecturerId", LecturerId);
    c("appId", AppId);
    c("description", Description);
    c("totalDuration", TotalDuration);
    c("createTime", CreateTime);
    c("clientName", ClientName);
    c("dyxName", DYXName);
    c("videoSize", VideoSize);
    c("modelSize", ModelSize);
    c("isPublished", IsPublished);
    c("meta", Meta);
    c("version", Version);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("lectureId", LectureId);
    f("name", Name);
    f("lecturerId", LecturerId);
    f("appId", AppId);
    f("description", Description);
    f("totalDuration", TotalDuration);
    f("createTime", CreateTime);
    f("clientName", ClientName);
    f("dyxName", DYXName);
    f.OmitEmpty("videoSize", VideoSize);
    f.OmitEmpty("modelSize", ModelSize);
    f.OmitEmpty("isPublished", IsPublished);
    f.OmitEmpty("meta", Meta);
    f.OmitEmpty("hlsBaseUrl", HlsBaseUrl);
    f("version", Version);
    f("content", Content);
  }

  // Transcodes every part (compressVideo).
  utils::Status Package();
  // Stores every part's model, MP4 and screenshot tar and imports the screenshots; files
  // fetched from the transcoding service are removed again on every way out.
  utils::Status SaveToOss();
  // After a failed Package or SaveToOss: fetches with delete, and drops, every pending result,
  // so that a failed attempt leaves nothing in the transcoding service's work folder.
  void DiscardTransFiles();
  // Stores one lecture file under `fileName` in `folder`, commits its journal entry.
  utils::Status Save(utils::Reader& stream, const std::string& fileName, const std::string& folder,
                     bool compression);
  // Commits the lecture to the cloud ("/lecture/meta/upload") and inserts its row.
  utils::Status Commit();
  // Compact JSON, "<", ">" and "&" as themselves.
  std::string ToJson() const;
  utils::Status Insert();
  utils::Status Get();     // by LectureId
  utils::Status Delete();  // sets isDeleted = 1 in the row of LectureId
  utils::Result<std::vector<std::string>> GetIds() const;
  // One lecture sync with the cloud ("/lecture/meta/sync").
  utils::Status Sync();

 private:
  utils::Status compressVideo();
};

// Reads a lecture from JSON (keys without regard to case; wrong value types refused).
utils::Result<Lecture> LectureFromJson(const nlohmann::json& j);
utils::Result<Lecture> DecodeLecture(std::string_view text);

// The lecture of one upload attempt: from the submission and its parts, now in Unix seconds.
Lecture NewLecture(const LectureSubmitLocal& submit,
                   const std::vector<std::shared_ptr<LectureContentLocal>>& parts, int64_t now);

struct Lectures {
  std::vector<Lecture> List;
  // Every lecture, newest createTime first, each decoded from its stored "meta" text; a row
  // whose text does not decode is left out with one Error line naming the lecture.
  utils::Status Get();
};

// ---- the file store, reached through the storage manager and the picture server ----
// The default binding uses STORAGEMGR (storage::StorageMgr) and picserver::Screenshot; a test
// may replace them.
struct LectureStoreOps {
  // Stores the content as blocks; gives the file hash.
  std::function<utils::Result<std::string>(utils::Reader& content, const std::string& creatorId)> put;
  // Records the journal entry (refusing a path that exists).
  std::function<utils::Status(meta::BizFileJournal& entry)> createJournal;
  // Imports the pictures of a screenshot tar.
  std::function<utils::Status(utils::Reader& tar)> importScreenshots;
};
LectureStoreOps DefaultLectureStoreOps();
void SetLectureStoreOps(LectureStoreOps ops);
LectureStoreOps CurrentLectureStoreOps();

}  // namespace lecture
