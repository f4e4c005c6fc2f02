#include "apps/ready/routes.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <thread>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/user/user.h"
#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/sync.h"
#include "apps/ready/uploader.h"
#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/block/reader.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/journal.h"
#include "picserver/picserver.h"
#include "utils/log.h"
#include "utils/token.h"
#include "web/context.h"


namespace ready {

namespace {

// The recorded files that a submission names must be regular files (a device or a FIFO
// would never end or would block a worker), inside the recording folders when the
// installation names some (lecture/recorded_files.h). With the transcoding service's `local`
// option the video path is the service's own, read on its host, so only the model file,
// which this server reads, is checked here.
bool AcceptSubmission(const lecture::LectureSubmitLocal& s) {
  const bool videoIsTheServices = config::CONFIGS.Brellmox.Local;
  for (const auto& p : s.Content) {
    std::vector<const std::string*> paths{&p->ModelName};
    if (!videoIsTheServices) paths.push_back(&p->VideoName);
    for (const std::string* path : paths) {
      auto r = lecture::CheckRecordedFile(*path);
      if (!r.ok()) {
        utils::LogError("lecture submission refused: {}", r.message());
        return false;
      }
    }
  }
  return true;
}

// The stored file named `name` (journal entry, metadata, blocks), streamed block by block.
// Every block row and blob is checked before the header goes out, so a missing block still
// answers a bare 500; a block that fails its hash later cuts the connection instead of
// handing the client a short body for a whole one.
void DownloadByName(web::Context& c, const std::string& name) {
  meta::BizFileJournal entry;
  entry.FileName = name;
  if (utils::Status st = entry.GetByFileName(); !st.ok()) {
    utils::LogError("GetByFileName err.{}", st.message());
    c.Status(500);
    return;
  }
  meta::OssFileMeta fm;
  fm.FileHash = entry.FileHash;
  auto exists = fm.Exists();
  if (!exists.ok() || !*exists) {
    utils::LogError("fileHash {} not exists in oss_file_meta.", entry.FileHash);
    c.Status(500);
    return;
  }
  // A blob that cannot be read is logged as "get stream buffer from oss error, ossId <id>.".
  auto file = block::StoredFile::Open(entry.FileHash);
  if (!file.ok()) {
    utils::LogError("{}", file.message());
    c.Status(500);
    return;
  }
  std::vector<std::string_view> hashes;
  for (const auto& b : file->Blocks()) hashes.push_back(b.BlockHash);
  utils::LogDebug("download hash [{}]", fmt::join(hashes, " "));
  c.SetHeader("Content-Type", "application/octet-stream");
  c.SetHeader("Content-Disposition", "attachment; filename=" + web::HeaderSafeName(entry.FileName));
  c.SetHeader("Content-Length", std::to_string(file->Size()));
  c.Writer().WriteHeader(200);
  utils::Status st = file->StreamAsRead([&c](std::string_view b) {
    return c.Writer().Write(b) ? utils::OkStatus() : utils::Status::Error("download: the connection failed");
  });
  if (!st.ok()) {
    utils::LogError("{}", st.message());
    c.AbortConnection();
  }
}

void DownloadService(web::Context& c, const char* param) {
  if (!CheckToken(c)) {
    c.Status(401);
    return;
  }
  std::string name = c.FormValue(param);
  if (utils::Blank(name)) {
    utils::LogError("param: '{}' can not be empty.", param);
    c.Status(400);
    return;
  }
  DownloadByName(c, name);
}

}  // namespace

bool CheckToken(web::Context& c) {
  return utils::ValidAccessToken(c.FormValue("token"), config::CONFIGS.AccessToken);
}

bool HostName(const std::string& hostHeader, std::string& name) {
  // The request's host is read as the authority of an address, whose grammar takes only
  // digits as a port and no path or query; user information would otherwise be dropped
  // silently and what follows it taken as the host.
  auto a = boost::urls::parse_authority(hostHeader);
  if (!a || a->has_userinfo()) return false;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
      name = std::string(a->encoded_host());  // "[::1]": the brackets belong to the address
      break;
    default:
      name = std::string(a->host_address());
  }
  return true;
}

void WaitingForLecture(web::Context& c) {
  if (utils::Status st = c.ParseForm(); !st.ok()) {
    c.Status(400);
    return;
  }
  std::string content = c.FormValue("content");
  if (utils::Blank(content)) {
    c.Status(400);
    return;
  }
  auto sub = lecture::DecodeLectureSubmit(content);
  if (!sub.ok()) {
    utils::LogError("{}", sub.message());
    utils::LogError("Error Json string: {}", content);
    c.Status(400);
    return;
  }
  auto s = std::make_shared<lecture::LectureSubmitLocal>(std::move(*sub));
  if (!AcceptSubmission(*s)) {
    c.Status(400);
    return;
  }
  s->Init();
  if (utils::Status st = s->Save(); !st.ok()) {
    utils::LogError("{}", st.message());
    c.Status(500);
    return;
  }
  if (!LECTURE_UPLOADER) {
    // Saved with status "ADDED": the uploader takes it up at its next start.
    utils::LogError("lecture uploader is not running, contentId: {}", s->ContentId);
    c.Status(500);
    return;
  }
  auto job = std::make_shared<LectureMeta>();
  job->LectureSubmit = s;
  job->LectureContent = s->Content;
  LECTURE_UPLOADER->Push(job);
  cons::WriteJson(c, cons::STATUS_OK);
}

void SyncLectureService(web::Context& c) {
  if (!CheckToken(c)) {
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  // The send succeeds only while there is room in the channel, which makes test and claim one
  // step: two requests can't both take the last place. When it is taken, the caller gets STATUS_OK
  // with a text asking to try again.
  if (!lecture::SinalManual->TrySend(utils::Unit{})) {
    cons::WriteJsonData(c, cons::STATUS_OK, std::string("manual lecture sync is working, please try again"));
    return;
  }
  // The reply is sent without waiting for the sync, so a failure shows up only in the log. The
  // thread keeps its own copy of the channel handle and frees the place after success and failure
  // alike; otherwise later manual syncs would be turned away.
  std::thread([slot = lecture::SinalManual] {
    if (utils::Status st = lecture::SyncLectureManual(); !st.ok()) {
      utils::LogError("manual sync failed, {}", st.message());
    }
    slot->TryRecv();
  }).detach();
  cons::WriteJson(c, cons::STATUS_OK);
}

void LectureListFileService(web::Context& c) {
  if (!CheckToken(c)) {
    c.Status(401);
    return;
  }
  lecture::Lectures ls;
  if (utils::Status st = ls.Get(); !st.ok()) {
    utils::LogError("{}", st.message());
    c.Status(500);
    return;
  }
  std::string host;
  if (!HostName(c.Header("Host"), host)) {
    utils::LogError("parse host {} failed", c.Header("Host"));
    c.Status(500);
    return;
  }
  for (auto& l : ls.List) l.HlsBaseUrl = "http://" + host + "/hls";
  cons::WriteJsonData(c, cons::STATUS_OK, ls.List);
}

void LectureDeleteFileService(web::Context& c) {
  if (!CheckToken(c)) {
    c.Status(401);
    return;
  }
  std::string id = c.FormValue("lectureId");
  if (utils::Blank(id)) {
    utils::LogError("param: 'lectureId' can not be empty.");
    c.Status(400);
    return;
  }
  lecture::Lecture l;
  l.LectureId = id;
  if (utils::Status st = l.Get(); !st.ok()) {
    utils::LogError("lectureId {} not exists in db, {}", id, st.message());
    c.Status(500);
    return;
  }
  if (utils::Status st = l.Delete(); !st.ok()) {
    utils::LogError("delete lectureId {} errod", id);
    c.Status(500);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void LectureVideoDownloadFileService(web::Context& c) { DownloadService(c, "videoName"); }
void LectureModelDownloadFileService(web::Context& c) { DownloadService(c, "modelName"); }

void ReadyRouters(web::RouteGroup& g) {
  g.POST("/go", WaitingForLecture);
  g.GET("/sync/lecture", SyncLectureService);
}

void StorageRouters(web::RouteGroup& g) {
  // The paths are relative to the group passed in. Note that "/lecture/deleted" carries out a
  // deletion and doesn't list deleted lectures.
  g.GET("/lecture/list", LectureListFileService);
  g.GET("/lecture/deleted", LectureDeleteFileService);
  g.GET("/lecture/videoDownload", LectureVideoDownloadFileService);
  g.GET("/lecture/modelDownload", LectureModelDownloadFileService);
  g.GET("/lecture/image", picserver::GetPicService);
  g.GET("/lecture/getImageByName", picserver::GetPicByNameService);
  g.POST("/user/login", user::UserLoginService);
}

}  // namespace ready
