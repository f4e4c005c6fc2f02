/*
 * Decodes lecture submissions from JSON and keeps them, with their parts, in two local tables. A
 * new submission goes through DecodeLectureSubmit, then Init, then Save; Init has to come before
 * Save because it assigns the id that ties the part rows to the submission and fills null part
 * pointers that Save would dereference. Later, GetUnUploadedLectures finds the open submissions,
 * GetContents loads their parts and Update writes the outcome back. The database handle is a
 * global looked up on each call.
 */
#include "apps/ready/lecture/submit.h"

#include <ctime>

#include "filesystem/meta/jsonread.h"
#include "utils/uuid.h"
#include "utils/jsonparse.h"

namespace lecture {

namespace jr = meta::jsonread;

namespace {

drivers::SqlDb* Db() { return drivers::SQLDB; }

utils::Status NoDb() { return utils::Status::Error("sql database is not initialised"); }

// Refuses null like any other value that is not an object; the caller deals with null elements
// before calling.
utils::Result<LectureContentLocal> PartFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.LectureContentLocal",
                                 j.type_name());
  }
  LectureContentLocal p;
  for (utils::Status st : {jr::Text(j, "ContentId", p.ContentId), jr::Text(j, "VideoName", p.VideoName),
                           jr::Text(j, "ModelName", p.ModelName), jr::Int(j, "Duration", p.Duration),
                           jr::Int(j, "ModelOffset", p.ModelOffset), jr::Int(j, "Index", p.Index)}) {
    if (!st.ok()) return st;
  }
  return p;
}

}  // namespace

utils::Result<LectureSubmitLocal> LectureSubmitFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.LectureSubmitLocal",
                                 j.type_name());
  }
  LectureSubmitLocal s;
  // Init later replaces ContentId, Status and LastTryTime, whereas Priority and ErrorCount keep
  // the values read here.
  for (utils::Status st :
       {jr::Text(j, "ContentId", s.ContentId), jr::Text(j, "name", s.LectureName),
        jr::Text(j, "lecturerId", s.LecturerId), jr::Text(j, "description", s.Description),
        jr::Text(j, "dyxName", s.DyxName), jr::Int(j, "appId", s.AppId),
        jr::Text(j, "clientName", s.ClientName), jr::Text(j, "Status", s.Status),
        jr::Int(j, "LastTryTime", s.LastTryTime), jr::Int(j, "Priority", s.Priority),
        jr::Int(j, "ErrorCount", s.ErrorCount)}) {
    if (!st.ok()) return st;
  }
  // An absent or null "content" is accepted and leaves a submission without parts.
  if (const nlohmann::json* c = jr::Find(j, "content"); c && !c->is_null()) {
    if (!c->is_array()) return jr::TypeError("content", *c, "[]*lecture.LectureContentLocal");
    for (const auto& e : *c) {
      if (e.is_null()) {  // a null element decodes as an empty part
        // Keeping a place for the null preserves positions: in [a, null, b] the last part still
        // gets Index 2 from Init.
        s.Content.push_back(std::make_shared<LectureContentLocal>());
        continue;
      }
      auto p = PartFromJson(e);
      if (!p.ok()) return p.status();
      s.Content.push_back(std::make_shared<LectureContentLocal>(std::move(*p)));
    }
  }
  return s;
}

utils::Result<LectureSubmitLocal> DecodeLectureSubmit(std::string_view text) {
  nlohmann::json j;
  try {
    j = utils::ParseJson(text);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Error(e.what());
  }
  return LectureSubmitFromJson(j);
}

// Part ids and indexes read from JSON are overwritten: three parts get 0, 1 and 2 under the new
// id. Calling it again gives another id, so the object would no longer match a row saved before.
void LectureSubmitLocal::Init() {
  ContentId = utils::GenUUID();
  LastTryTime = static_cast<int64_t>(std::time(nullptr));
  Status = std::string(kStatusAdded);
  for (size_t i = 0; i < Content.size(); ++i) {
    if (!Content[i]) Content[i] = std::make_shared<LectureContentLocal>();
    Content[i]->ContentId = ContentId;
    Content[i]->Index = static_cast<int64_t>(i);
  }
}

utils::Status LectureSubmitLocal::Save() {
  if (!Db()) return NoDb();
  auto tx = Db()->Begin();
  if (!tx.ok()) return tx.status();
  if (utils::Status st = (*tx)->Insert(*this); !st.ok()) {
    (*tx)->Rollback();
    return st;
  }
  // Each part is dereferenced without a check, which relies on Init having replaced null pointers.
  for (auto& part : Content) {
    if (utils::Status st = (*tx)->Insert(*part); !st.ok()) {
      (*tx)->Rollback();
      return st;
    }
  }
  if (utils::Status st = (*tx)->Commit(); !st.ok()) {
    (*tx)->Rollback();
    return st;
  }
  return utils::OkStatus();
}

// Writes the submission's row only; changes to the parts in Content are not saved.
utils::Status LectureSubmitLocal::Update() {
  if (!Db()) return NoDb();
  auto n = Db()->Update(*this);
  return n.ok() ? utils::OkStatus() : n.status();
}

// Returns a new list and leaves the Content member alone. The backticks are needed because index
// is a reserved word in SQL.
utils::Result<std::vector<std::shared_ptr<LectureContentLocal>>> LectureSubmitLocal::GetContents() const {
  if (!Db()) return NoDb();
  std::vector<std::shared_ptr<LectureContentLocal>> out;
  utils::Status st =
      Db()->Select(out, "select * from lecture_content_local where contentId = ? order by `index` asc", ContentId);
  if (!st.ok()) return st;
  return out;
}

// Uses no field of the object it is called on. Content is not a column, so the returned
// submissions have no parts until GetContents is called, and ordering by Priority is left to the
// caller.
utils::Result<std::vector<std::shared_ptr<LectureSubmitLocal>>> LectureSubmitLocal::GetUnUploadedLectures() const {
  if (!Db()) return NoDb();
  std::vector<std::shared_ptr<LectureSubmitLocal>> out;
  utils::Status st = Db()->Select(out, "select * from lecture_submit_local where status = ? or status = ?",
                                  std::string(kStatusAdded), std::string(kStatusError));
  if (!st.ok()) return st;
  return out;
}

}  // namespace lecture
