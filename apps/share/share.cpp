/*
 * Takes uploaded images and videos, keeps one stored object for repeated content, and serves it
 * back by file id, directly or through a QR code of its link. An upload is checked, hashed and
 * turned into a record; saving that record looks the hash up in biz_file_share first, and only
 * unknown content goes to the object store and gets a row. A download runs the other way, from
 * file id to object id to bytes. The handlers share the global database and object-store pointers,
 * and a request that needs one still null ends in an error code.
 */
#include "apps/share/share.h"

#include <fstream>

#include "apps/share/qrcode.h"
#include "apps/share/tables.h"
#include "utils/token.h"
#include "config/config.h"
#include "cons/cons.h"
#include "drivers/oss/oss.h"
#include "utils/hash.h"
#include "utils/localip.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "web/context.h"

namespace share {

namespace {

utils::Result<drivers::SqlDb*> DB() {
  if (drivers::SQLDB == nullptr) return utils::Status::Error("database is not set up");
  return drivers::SQLDB;
}

// The reason goes to the log only; the client gets just the code. It does not end the handler, so
// callers return right after it.
void Fail(web::Context& c, int code, std::string_view msg) {
  utils::LogError("{}", msg);
  cons::WriteJson(c, code);
}

// The two upload routes differ in the type recorded and the image-type check.
void Upload(web::Context& c, const std::string& fileType) {
  (void)c.ParseForm();
  const web::FormFile* part = nullptr;
  if (utils::Status s = c.ParseMultipartForm(); !s.ok()) {
    Fail(c, cons::STATUS_BAD_REQUEST, s.message());
    return;
  }
  part = c.FormFile("file");
  if (part == nullptr) {
    Fail(c, cons::STATUS_BAD_REQUEST, "http: no such file");
    return;
  }
  // Read from the posted body: a token in the URL query does not count.
  if (!utils::ValidAccessToken(c.PostFormValue("token"), config::CONFIGS.AccessToken)) {
    Fail(c, cons::STATUS_FORBIDDEN, "invalid token.");
    return;
  }
  const std::string appIdText = c.PostFormValue("app_id");
  if (utils::Blank(appIdText)) {
    Fail(c, cons::STATUS_BAD_REQUEST, "param: 'app_id' can not be empty.");
    return;
  }
  int64_t appId = 0;
  if (!utils::ParseInt64(appIdText, appId)) {
    Fail(c, cons::STATUS_BAD_REQUEST, "param: 'app_id' must be a number.");
    return;
  }
  const std::string fileName = c.PostFormValue("filename");
  if (utils::Blank(fileName)) {
    Fail(c, cons::STATUS_BAD_REQUEST, "param: 'filename' can not be empty.");
    return;
  }
  if (fileType == "video") (void)c.PostFormValue("type");  // read, without effect
  const std::string tags = c.PostFormValue("tags");

  auto rec = ShareFile::New(*part, fileName, appId, tags, fileType);
  if (!rec.ok()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, rec.message());
    return;
  }
  // Checked before Share(), so a refused type leaves neither an object nor a row. Videos pass
  // under any name, even one without an extension.
  if (fileType == "image") {
    const std::string ext = Ext(rec->FileName);
    if (!config::IsAllowedImageType(ext)) {
      Fail(c, cons::STATUS_UNKNOWN_ERROR, "Unsupported image type: " + ext);
      return;
    }
  }
  if (utils::Status s = rec->Share(); !s.ok()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, s.message());
    return;
  }
  // May be the id of an earlier share, since save() replaces FileId when the content is already
  // known.
  cons::WriteJsonData(c, cons::STATUS_OK, rec->FileId);
}

}  // namespace

utils::Status RegisterTables(drivers::TableRegistry& reg) { return reg.Add<ShareFile>(); }

std::string Ext(const std::string& name) {
  const size_t sep = name.find_last_of("/\\");
  const size_t from = sep == std::string::npos ? 0 : sep + 1;
  const size_t dot = name.rfind('.');
  // For "a.png/pic" the last element starts at 6 and the dot is at 1, so the dot belongs to the
  // folder and the result is "".
  if (dot == std::string::npos || dot < from) return "";
  return name.substr(dot);
}

utils::Result<ShareFile> ShareFile::New(const web::FormFile& header, const std::string& fileName, int64_t appId,
                                        const std::string& tags, const std::string& fileType) {
  ShareFile f;
  // Borrowed, not copied: the part must outlive the record.
  f.Header = &header;
  {
    std::ifstream in(header.path, std::ios::binary);
    if (!in) return utils::Status::Errorf("open {}: cannot read the uploaded part", header.filename);
    auto h = utils::CalcFileHash(in);
    if (!h.ok()) return h.status();
    f.FileHash = *h;
  }
  auto opened = utils::File::Open(header.path);
  if (!opened.ok()) return opened.status();
  // Copies of the record share this one open file, and with it one read position.
  f.File = std::shared_ptr<utils::File>(std::move(*opened));
  f.FileId = utils::GenUUID();
  f.FileName = fileName;
  f.AppId = appId;
  f.Tags = tags;
  f.FileType = fileType;
  f.Uploaded = 0;
  return f;
}

// Matches on the hash alone, not on name, app or type, so equal bytes sent as an image and as a
// video are one share.
utils::Result<std::string> ShareFile::exist() const {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectStr("select fileId from biz_file_share where fileHash = ?", FileHash);
}

utils::Status ShareFile::saveToOss() {
  if (oss::OSSClient == nullptr) return utils::Status::Error("object store is not set up");
  if (!File) return utils::Status::Error("share has no content");
  auto id = oss::OSSClient->PostFile(File);
  if (!id.ok()) return id.status();
  // Must be set before insert(), which writes the row from this record.
  OssId = *id;
  return utils::OkStatus();
}

utils::Status ShareFile::insert() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*this);
}

utils::Status ShareFile::save() {
  auto earlier = exist();
  if (!earlier.ok()) return earlier.status();
  if (!earlier->empty()) {
    // The earlier row stays as it is: the name, app id, tags and type of this upload are dropped.
    FileId = *earlier;
    return utils::OkStatus();
  }
  // Object first, row second, so a failed store call leaves no row that names a missing object.
  if (utils::Status s = saveToOss(); !s.ok()) return s;
  return insert();
}

utils::Result<std::string> ShareFile::GetOssId(const std::string& fileId) {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectStr("select ossId from biz_file_share where fileId = ?", fileId);
}

utils::Result<bool> ShareFile::CheckExistsByFileId(const std::string& fileId) {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto id = (*db)->SelectStr("select fileId from biz_file_share where fileId = ?", fileId);
  if (!id.ok()) return id.status();
  // A missing row comes back as empty text, not as an error.
  return !id->empty();
}

std::string ShareLink(const std::string& fileId) {
  return "http://" + utils::GetLocalIP() + config::CONFIGS.ServicePort + "/share/get/image/" + fileId;
}

void ShareRouters(web::RouteGroup& g) {
  g.POST("/upload/image", ShareUploadService);
  g.POST("/upload/video", ShareUploadVideoService);
  // ShareLink spells this path out again, with the "/share" prefix of the group; change both
  // together.
  g.GET("/get/image/:file_id", DownloadImageService);
  g.GET("/qrcode/get", GenerateQRCode);
}

void ShareUploadService(web::Context& c) { Upload(c, "image"); }
void ShareUploadVideoService(web::Context& c) { Upload(c, "video"); }

void DownloadImageService(web::Context& c) {
  const std::string fileId = c.Param("file_id");
  if (utils::Blank(fileId)) {
    Fail(c, cons::STATUS_BAD_REQUEST, "param: 'file_id' can not be empty.");
    return;
  }
  auto ossId = ShareFile::GetOssId(fileId);
  if (!ossId.ok()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, ossId.message());
    return;
  }
  // Stops an unknown id here, before the store is asked for an object without a name.
  if (ossId->empty()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, "file: " + fileId + " not exist.");
    return;
  }
  if (oss::OSSClient == nullptr) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, "object store is not set up");
    return;
  }
  auto bytes = oss::OSSClient->GetFile(*ossId);
  if (!bytes.ok()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, bytes.message());
    return;
  }
  // The type is fixed: a JPEG or a video also goes out as image/png.
  c.Data(200, "image/png", *bytes);
  if (!c.SendOk()) utils::LogError("write of share {} failed.", fileId);
}

void GenerateQRCode(web::Context& c) {
  const std::string fileId = c.FormValue("file_id");
  if (utils::Blank(fileId)) {
    Fail(c, cons::STATUS_BAD_REQUEST, "param: 'file_id' can not be empty.");
    return;
  }
  auto exists = ShareFile::CheckExistsByFileId(fileId);
  // A failed query and an unknown id get the same answer.
  if (!exists.ok() || !*exists) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, "file " + fileId + " not exists.");
    return;
  }
  auto png = EncodeQRCodePNG(ShareLink(fileId), kQRCodeSize);
  if (!png.ok()) {
    Fail(c, cons::STATUS_UNKNOWN_ERROR, png.message());
    return;
  }
  c.SetHeader("Content-Length", std::to_string(png->size()));
  c.Data(200, "image/png", *png);
  if (!c.SendOk()) utils::LogError("write of the QR code of {} failed.", fileId);
}

}  // namespace share
