// Sharing of images and videos: an upload stores the content once per content hash as one
// whole object in the object store and answers with a file id; anyone with the id fetches the
// content back, and the server draws a QR code of that link for another device to scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drivers/sqldb.h"
#include "utils/files.h"
#include "utils/status.h"
#include "web/router.h"

namespace web {
struct FormFile;
}

namespace share {

// Side of the QR code image in pixels.
inline constexpr int kQRCodeSize = 250;

// One shared file: a row of biz_file_share.
struct ShareFile {
  static constexpr std::string_view kTableName = "biz_file_share";

  const web::FormFile* Header = nullptr;  // the uploaded part; not stored
  std::shared_ptr<utils::File> File;      // the content, opened afresh after hashing; not stored
  std::string FileId;                     // key: a new UUID text
  std::string FileName;
  int64_t AppId = 0;
  std::string FileHash;
  std::string FileType;  // "image" or "video"
  std::string OssId;
  std::string Tags;
  int64_t Uploaded = 0;
  int64_t TotalRetryTimes = 0;

  template <class C>
  void DbColumns(C& c) {
    c("fileId", FileId, drivers::kKey);
    c("fileName", FileName);
    c("appId", AppId);
    c("fileHash", FileHash);
    c("fileType", FileType);
    c("ossId", OssId);
    c("tags", Tags);
    c("uploaded", Uploaded);
    c("totalRetryTimes", TotalRetryTimes);
  }

  // Hashes the part, opens it again as the content to store and fills the record (new
  // FileId, Uploaded 0); the part's file name is `fileName`.
  static utils::Result<ShareFile> New(const web::FormFile& header, const std::string& fileName, int64_t appId,
                                      const std::string& tags, const std::string& fileType);
  // Stores the content unless a share of the same content exists, whose file id the record
  // then takes.
  utils::Status Share() { return save(); }
  utils::Status save();
  // The file id of a share of the same content ("" when none).
  utils::Result<std::string> exist() const;
  utils::Status saveToOss();
  utils::Status insert();

  // "select ossId from biz_file_share where fileId = ?" ("" when no share has the id).
  static utils::Result<std::string> GetOssId(const std::string& fileId);
  static utils::Result<bool> CheckExistsByFileId(const std::string& fileId);
};

// The extension of a file name: from its last "." within its last path element, dot
// included; "" when there is none.
std::string Ext(const std::string& name);

// The link under which a share is fetched: "http://<address>:<port>/share/get/image/<id>", the
// port from service_port (":p", "host:p" or "[v6]:p"). The address is the host service_port
// names, unless that is a loopback or wildcard one (or none), when it is the machine's own IPv4
// address (utils::GetLocalIP). Fails when service_port has no port or the machine has no address
// but loopback.
utils::Result<std::string> ShareLink(const std::string& fileId);

// Mounts the routes under the group (start-up mounts it as "/share").
void ShareRouters(web::RouteGroup& g);

void ShareUploadService(web::Context& c);
void ShareUploadVideoService(web::Context& c);
void DownloadImageService(web::Context& c);
void GenerateQRCode(web::Context& c);

}  // namespace share
