// Lecture submissions: lectures recorded on the server machine and handed over by "/go" of
// "/ready", each a list of recorded parts (a video file and a model file named by their paths
// on the server machine). A submission's row records the outcome of every upload attempt, so
// unfinished submissions survive a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace lecture {

inline constexpr std::string_view kStatusAdded = "ADDED";          // saved, not yet tried
inline constexpr std::string_view kStatusError = "ERROR";          // failed, will be retried
inline constexpr std::string_view kStatusFailed = "FAILED";        // irrecoverable, final
inline constexpr std::string_view kStatusSucceeded = "SUCCEEDED";  // uploaded and committed

// One recorded part; a row of lecture_content_local (no key).
struct LectureContentLocal {
  static constexpr std::string_view kTableName = "lecture_content_local";

  std::string ContentId;  // the submission's id
  std::string VideoName;  // path of the video file on the server machine
  std::string ModelName;  // path of the model file on the server machine
  int64_t Duration = 0;
  int64_t ModelOffset = 0;
  int64_t Index = 0;  // position in the submission, from 0

  template <class C>
  void DbColumns(C& c) {
    c("contentId", ContentId);
    c("videoName", VideoName);
    c("modelName", ModelName);
    c("duration", Duration);
    c("modelOffset", ModelOffset);
    c("index", Index);
  }
};

// One submission; a row of lecture_submit_local (key contentId, given by Init).
struct LectureSubmitLocal {
  static constexpr std::string_view kTableName = "lecture_submit_local";

  std::string ContentId;
  std::string LectureName;
  std::string LecturerId;
  std::string Description;
  std::string DyxName;
  int64_t AppId = 0;
  std::string ClientName;
  std::string Status;
  int64_t LastTryTime = 0;  // Unix seconds of creation, then of the last attempt
  int64_t Priority = 0;     // lower is taken first
  int64_t ErrorCount = 0;
  std::vector<std::shared_ptr<LectureContentLocal>> Content;  // not stored

  template <class C>
  void DbColumns(C& c) {
    c("contentId", ContentId, drivers::kKey);
    c("lectureName", LectureName);
    c("lecturerId", LecturerId);
    c("description", Description);
    c("dyxName", DyxName);
    c("appId", AppId);
    c("clientName", ClientName);
    c("status", Status);
    c("lastTryTime", LastTryTime);
    c("priority", Priority);
    c("errorCount", ErrorCount);
  }

  // New id, now as LastTryTime, status "ADDED", parts numbered from 0 under the new id.
  void Init();
  // The submission's row and then each part's row, in one transaction (all or nothing).
  utils::Status Save();
  // Every column of the row, found by contentId.
  utils::Status Update();
  // The parts of this submission in index order.
  utils::Result<std::vector<std::shared_ptr<LectureContentLocal>>> GetContents() const;
  // The submissions with status "ADDED" or "ERROR", in the database's order.
  utils::Result<std::vector<std::shared_ptr<LectureSubmitLocal>>> GetUnUploadedLectures() const;
};

// Decodes the JSON of a submission as the submitter sends it ("name", "lecturerId",
// "description", "dyxName", "appId", "clientName", "content" and the field names of the
// rest; keys matched without regard to case). Values of the wrong type are refused.
utils::Result<LectureSubmitLocal> DecodeLectureSubmit(std::string_view text);
utils::Result<LectureSubmitLocal> LectureSubmitFromJson(const nlohmann::json& j);

}  // namespace lecture
