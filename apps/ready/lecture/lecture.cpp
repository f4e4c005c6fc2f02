/*
 * Turns the recorded parts of a submission into a transcoded, stored lecture and registers it with
 * the cloud and the local database. NewLecture builds the value; Package has to run next, because
 * it replaces each part's recorded paths with the names of the transcoding results; SaveToOss then
 * stores the files under those names, and Commit sends the JSON and inserts the row. Package and
 * SaveToOss hand results on by changing Content in place. Reading back goes through DecodeLecture,
 * which Lectures::Get applies to the stored text. The save wait and the store operations are
 * shared by the whole process, the first as an atomic, the second behind a mutex.
 */
#include "apps/ready/lecture/lecture.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/trans_client.h"
#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/file_model.h"
#include "filesystem/meta/jsonread.h"
#include "filesystem/upload_mgr.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/webpage.h"
#include "utils/jsonparse.h"

namespace lecture {

namespace jr = meta::jsonread;

namespace {

// Held in milliseconds: 600000 is ten minutes. It is atomic so that a change while a Save runs in
// another thread needs no lock.
std::atomic<int64_t> saveDoneWaitMs{600000};

std::mutex opsMu;
// Callers must hold opsMu, since the reference gives direct access to the shared value. It stays
// empty until operations are set or first asked for.
std::optional<LectureStoreOps>& OpsRef() {
  static std::optional<LectureStoreOps> ops;
  return ops;
}

drivers::SqlDb* Db() { return drivers::SQLDB; }
utils::Status NoDb() { return utils::Status::Error("sql database is not initialised"); }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A null element gives a part with default values, so [null] becomes a list of one empty part;
// other values that are not objects are refused.
utils::Result<LectureContent> ContentFromJson(const nlohmann::json& j) {
  LectureContent c;
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.LectureContent", j.type_name());
  }
  // The braces run all the field readers before the loop looks at the first status, so with
  // several bad fields the one listed first is reported.
  for (utils::Status st :
       {jr::Int(j, "recordTime", c.RecordTime), jr::Text(j, "screenshotPrefix", c.ScreenshotPrefix),
        jr::Text(j, "videoName", c.VideoName), jr::Text(j, "videoStream", c.VideoStream),
        jr::Text(j, "hlsName", c.HLSName), jr::Text(j, "hlsSubLocation", c.HLSSubLocation),
        jr::Text(j, "videoResolution", c.VideoResolution), jr::Text(j, "screenshotName", c.ScreenshotName),
        jr::Int(j, "duration", c.Duration), jr::Int(j, "videoSize", c.VideoSize),
        jr::Text(j, "modelName", c.ModelName), jr::Int(j, "modelOffset", c.ModelOffset),
        jr::Int(j, "modelSize", c.ModelSize)}) {
    if (!st.ok()) return st;
  }
  return c;
}

// A fetched result of the transcoding service: closed and removed from the working folder
// however SaveToOss ends.
struct Fetched {
  // The unique_ptr makes Fetched non-copyable, and the declared destructor suppresses an implicit
  // move, so SaveToOss keeps these objects behind pointers in its vector.
  std::unique_ptr<utils::File> file;
  std::string path;
  ~Fetched() {
    if (file) file->Close();
    if (!path.empty()) std::remove(path.c_str());
  }
};

}  // namespace

void SetSaveDoneWait(std::chrono::milliseconds d) { saveDoneWaitMs.store(d.count()); }
std::chrono::milliseconds SaveDoneWait() { return std::chrono::milliseconds(saveDoneWaitMs.load()); }

void SetLectureStoreOps(LectureStoreOps ops) {
  std::lock_guard<std::mutex> l(opsMu);
  OpsRef() = std::move(ops);
}

// Returns a copy made under the lock, so callers run the operations without holding opsMu and a
// replacement in the meantime does not disturb them. The default binding is built on first use
// only if nothing was set before.
LectureStoreOps CurrentLectureStoreOps() {
  std::lock_guard<std::mutex> l(opsMu);
  if (!OpsRef()) OpsRef() = DefaultLectureStoreOps();
  return *OpsRef();
}

utils::Result<Lecture> LectureFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.Lecture", j.type_name());
  }
  Lecture l;
  for (utils::Status st :
       {jr::Text(j, "lectureId", l.LectureId), jr::Text(j, "name", l.Name), jr::Text(j, "lecturerId", l.LecturerId),
        jr::Int(j, "appId", l.AppId), jr::Text(j, "description", l.Description),
        jr::Int(j, "totalDuration", l.TotalDuration), jr::Int(j, "createTime", l.CreateTime),
        jr::Text(j, "clientName", l.ClientName), jr::Text(j, "dyxName", l.DYXName),
        jr::Int(j, "videoSize", l.VideoSize), jr::Int(j, "modelSize", l.ModelSize),
        jr::Bool(j, "isPublished", l.IsPublished), jr::Text(j, "meta", l.Meta),
        jr::Text(j, "hlsBaseUrl", l.HlsBaseUrl), jr::Int(j, "version", l.Version)}) {
    if (!st.ok()) return st;
  }
  // An absent or null "content" leaves Content without a value, while [] gives an empty list;
  // ToJson and SaveToOss are handed that difference.
  if (const nlohmann::json* c = jr::Find(j, "content"); c && !c->is_null()) {
    if (!c->is_array()) return jr::TypeError("content", *c, "[]lecture.LectureContent");
    std::vector<LectureContent> parts;
    for (const auto& e : *c) {
      auto p = ContentFromJson(e);
      if (!p.ok()) return p.status();
      parts.push_back(std::move(*p));
    }
    l.Content = std::move(parts);
  }
  return l;
}

// Turns the JSON library's exceptions into a status, so callers handle malformed text and wrong
// field types the same way.
utils::Result<Lecture> DecodeLecture(std::string_view text) {
  nlohmann::json j;
  try {
    j = utils::ParseJson(text);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Error(e.what());
  }
  return LectureFromJson(j);
}

// LectureId and Meta stay empty because Commit takes them from the cloud's answer. VideoName and
// ModelName are still paths on the server machine at this point. A null part pointer still yields
// an element with only RecordTime set, so the number and order of parts match the input.
Lecture NewLecture(const LectureSubmitLocal& submit, const std::vector<std::shared_ptr<LectureContentLocal>>& parts,
                   int64_t now) {
  Lecture l;
  l.Name = submit.LectureName;
  l.LecturerId = submit.LecturerId;
  l.AppId = submit.AppId;
  l.Description = submit.Description;
  l.ClientName = submit.ClientName;
  l.DYXName = submit.DyxName;
  l.CreateTime = now;
  l.Version = now;
  l.Content = std::vector<LectureContent>{};
  for (const auto& p : parts) {
    LectureContent c;
    c.RecordTime = now;
    if (p) {
      c.VideoName = p->VideoName;
      c.Duration = p->Duration;
      c.ModelName = p->ModelName;
      c.ModelOffset = p->ModelOffset;
    }
    l.Content->push_back(std::move(c));
  }
  return l;
}

std::string Lecture::ToJson() const { return utils::JsonEncode(*this, false, false, /*safePrint=*/true); }

utils::Status Lecture::Package() { return compressVideo(); }

// Transcodes the parts one after another and stops at the first failure, leaving earlier parts
// already replaced and later ones untouched. A replaced part's VideoName is a result name and no
// longer a source path, so running this again on the same lecture would look for the wrong file.
utils::Status Lecture::compressVideo() {
  const config::Brellmox& b = config::CONFIGS.Brellmox;
  // One client serves all parts: the settings are copied once, and only Location or Input changes
  // per part.
  TransClient tc;
  tc.IsLocal = b.Local;
  tc.Video = b.Video;
  tc.HLS = b.HLS;
  tc.Push = b.Push;
  tc.PushAddress = b.PushAddress;
  tc.Screenshots = b.Screenshots;
  tc.HLSTime = b.HLSTime;
  tc.ShotTime = b.ShotTime;
  tc.Type = b.Type;
  if (!Content) Content = std::vector<LectureContent>{};
  for (LectureContent& part : *Content) {
    if (tc.IsLocal) {
      tc.Location = part.VideoName;
      if (utils::Status st = tc.TranscodeLocal(); !st.ok()) return st;
    } else {
      // Whatever the reason a recorded file cannot be opened, the caller gets the irrecoverable
      // error; the detail goes to the log only.
      auto video = OpenRecordedFile(part.VideoName);
      if (!video.ok()) {
        utils::LogError("{}", video.message());
        return cons::ERR_IRRECOVERABLE();
      }
      std::shared_ptr<utils::File> in = std::move(*video);
      tc.Input = in;
      utils::Status st = tc.Transcode();
      // The client gives up its share and the file is closed before the status is checked, so a
      // failed transcoding does not leave the video open for the next part.
      tc.Input.reset();
      in->Close();
      if (!st.ok()) return st;
    }
    const TResponse& r = *tc.Resp;
    // Built separately because the old part is still needed for the duration and model values.
    // With the prefix "abc" the names become "abc.m3u8" and "abc.model". VideoSize and ModelSize
    // start again at 0 until SaveToOss measures the files.
    LectureContent next;
    next.RecordTime = Now();
    next.ScreenshotPrefix = r.FilenamePrefix;
    next.VideoName = r.VideoFilename;
    next.VideoStream = r.HlsFilename;
    next.HLSName = r.FilenamePrefix + ".m3u8";
    next.HLSSubLocation = r.SubLocation;
    next.VideoResolution = b.Type;
    next.ScreenshotName = r.ScreenshotsFilename;
    next.Duration = part.Duration;
    next.ModelOffset = part.ModelOffset;
    // The recorded path moves here before ModelName takes the generated name: SaveToOss opens the
    // first and stores under the second.
    next.ModelFullName = part.ModelName;
    next.ModelName = r.FilenamePrefix + ".model";
    part = std::move(next);
  }
  // Summed from zero, so an earlier total does not count twice: parts of 30 and 45 give 75.
  TotalDuration = 0;
  for (const auto& part : *Content) TotalDuration += part.Duration;
  return utils::OkStatus();
}

// Needs the names set by Package. A lecture whose Content has no value is a success with nothing
// to do. Parts are handled in order and the first error ends the run.
utils::Status Lecture::SaveToOss() {
  if (!Content) return utils::OkStatus();
  const std::string folder(kLectureFolder);
  // The entries live until the function returns, not just for one part, so fetched files of
  // earlier parts stay on disk while later parts are handled.
  std::vector<std::unique_ptr<Fetched>> fetched;  // removed on every way out
  for (LectureContent& part : *Content) {
    // 1. the model file, stored compressed
    {
      auto model = OpenRecordedFile(part.ModelFullName);
      if (!model.ok()) {
        utils::LogError("{}", model.message());
        return cons::ERR_IRRECOVERABLE();
      }
      auto size = (*model)->Size();
      if (!size.ok()) {
        (*model)->Close();
        return size.status();
      }
      // This is the size of the model file as recorded, before any compression.
      part.ModelSize = *size;
      utils::Status st = Save(**model, part.ModelName, folder, true);
      (*model)->Close();
      if (!st.ok()) return st;
    }
    TransClient tc;
    tc.Delete = true;
    // 2. the MP4
    {
      auto f = tc.GetTransFile(part.VideoName);
      if (!f.ok()) return f.status();
      // Registered before the path, size and save steps, so an early return from any of them still
      // closes the file.
      auto& item = fetched.emplace_back(std::make_unique<Fetched>());
      item->file = std::move(*f);
      item->path = TransFilePath(part.VideoName);
      auto size = item->file->Size();
      if (!size.ok()) return size.status();
      part.VideoSize = *size;
      if (utils::Status st = Save(*item->file, part.VideoName, folder, false); !st.ok()) return st;
    }
    // 3. the screenshot tar, then 4. its pictures
    {
      auto f = tc.GetTransFile(part.ScreenshotName);
      if (!f.ok()) return f.status();
      auto& item = fetched.emplace_back(std::make_unique<Fetched>());
      item->file = std::move(*f);
      item->path = TransFilePath(part.ScreenshotName);
      if (utils::Status st = Save(*item->file, part.ScreenshotName, folder, false); !st.ok()) return st;
      // A second handle gives the import the tar from its first byte, wherever Save left the
      // position of the first one.
      auto tar = utils::File::Open(item->path);
      if (!tar.ok()) return tar.status();
      utils::Status st = CurrentLectureStoreOps().importScreenshots(**tar);
      (*tar)->Close();
      if (!st.ok()) return st;
    }
  }
  return utils::OkStatus();
}

// The order matters: the content is put first because its hash names it in the journal entry, and
// the entry must exist before the upload is queued. Commit2Cloud comes last, after the done
// signal, so the cloud is not told of a file whose upload has not reported back.
utils::Status Lecture::Save(utils::Reader& stream, const std::string& fileName, const std::string& folder,
                            bool compression) {
  LectureStoreOps ops = CurrentLectureStoreOps();
  auto hash = ops.put(stream, std::string(kLectureOwner));
  if (!hash.ok()) return hash.status();
  meta::BizFileJournal entry;
  entry.New(fileName, *hash, std::string(kLectureOwner), folder);
  if (utils::Status st = ops.createJournal(entry); !st.ok()) return st;
  auto model = filesystem::NewFileModel(entry.FileHash, compression);
  if (!model.ok()) return model.status();
  if (!filesystem::UPLOADMGR) return utils::Status::Error("upload manager is not initialised");
  filesystem::UPLOADMGR->AddFile(*model);
  // Blocks the calling thread for up to SaveDoneWait. Only the arrival of a signal is checked
  // here, not the value it carries.
  auto done = (*model)->Done->RecvFor(SaveDoneWait());
  if (!done.has_value()) return utils::Status::Error("Bad network!");
  return entry.Commit2Cloud();
}

// The body is encoded before the answer arrives, so a new lecture is sent with an empty lectureId.
// The local row is inserted only after the cloud has given the id.
utils::Status Lecture::Commit() {
  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + "/lecture/meta/upload";
  wp.Method = "POST";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.SetHeader("Content-Type", "application/json");
  wp.Body = std::make_shared<utils::StringReader>(ToJson());
  if (utils::Status st = wp.DoRequest(); !st.ok()) return st;
  // Client errors are final, other statuses above 299 are ordinary errors: 404 returns the
  // irrecoverable error, 503 or 302 the plain one.
  if (wp.StatusCode >= 400 && wp.StatusCode <= 499) {
    utils::LogError("commit lecture meta failed,cloud return status: {}", wp.StatusCode);
    return cons::ERR_IRRECOVERABLE();
  }
  if (wp.StatusCode > 299) {
    return utils::Status::Errorf("commit lecture meta failed,cloud return status: {}", wp.StatusCode);
  }
  auto resp = cons::ParseResponse(wp.RespBody);
  if (!resp.ok()) return resp.status();
  // The cloud accepted the lecture only when it says so and names the lecture: an answer
  // without an id would leave a row keyed "" that every later such answer collides with.
  if (resp->Code != cons::STATUS_OK) {
    return utils::Status::Errorf("commit lecture meta failed,cloud return data status: {}", resp->Code);
  }
  std::string id, metaText;
  // Data that is not an object leaves id empty and so ends in the missing lectureId error below.
  if (resp->Data.is_object()) {
    if (utils::Status st = jr::Text(resp->Data, "lectureId", id); !st.ok()) return st;
    if (utils::Status st = jr::Text(resp->Data, "meta", metaText); !st.ok()) return st;
  }
  if (id.empty()) return utils::Status::Error("commit lecture meta failed,cloud returned no lectureId");
  // Assigned only after both fields have been read, so a refused answer leaves the lecture's own
  // id and metadata as they were.
  LectureId = id;
  Meta = metaText;
  return Insert();
}

utils::Status Lecture::Insert() {
  if (!Db()) return NoDb();
  return Db()->Insert(*this);
}

// LectureId must be set beforehand; it selects the row that is read into this same object.
utils::Status Lecture::Get() {
  if (!Db()) return NoDb();
  return Db()->SelectOne(*this, "select * from biz_lecture_meta where lectureId =?", LectureId);
}

// The row stays in the table and is only marked. The statement's result value is dropped, so only
// a failure to run it is reported.
utils::Status Lecture::Delete() {
  if (!Db()) return NoDb();
  auto n = Db()->Exec("update biz_lecture_meta set isDeleted = 1 where lectureId = ?", LectureId);
  return n.ok() ? utils::OkStatus() : n.status();
}

utils::Result<std::vector<std::string>> Lecture::GetIds() const {
  if (!Db()) return NoDb();
  std::vector<std::string> ids;
  utils::Status st = Db()->SelectColumn(ids, "select lectureId from biz_lecture_meta");
  if (!st.ok()) return st;
  return ids;
}

// Reads just the stored text: the fields of each listed lecture come from that JSON, not from the
// row's other columns.
utils::Status Lectures::Get() {
  if (!Db()) return NoDb();
  std::vector<std::string> metas;
  utils::Status st = Db()->SelectColumn(metas, "select meta from biz_lecture_meta order by createTime desc");
  if (!st.ok()) {
    List.clear();
    return st;
  }
  for (const auto& m : metas) {
    auto l = DecodeLecture(m);
    if (!l.ok()) return l.status();
    List.push_back(std::move(*l));
  }
  return utils::OkStatus();
}

}  // namespace lecture
