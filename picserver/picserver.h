// The picture server keeps the screenshots of lectures and their thumbnails and serves them:
// every JPEG of a lecture part's screenshot tar becomes a picture, the one whose name ends
// "_1.jpg" also yields a 600 x 600 thumbnail, and each distinct content is stored once as a
// blob in the object store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/files.h"
#include "utils/status.h"

namespace web {
class Context;
}

namespace picserver {

// Side of a thumbnail in pixels, and its JPEG quality.
inline constexpr int kThumbnailSize = 600;
inline constexpr int kThumbnailQuality = 75;

// One picture: a row of srv_picture.
struct SrvPicture {
  static constexpr std::string_view kTableName = "srv_picture";

  std::string PicId;    // a new UUID text
  std::string PicName;  // the tar entry's name, or the thumbnail's
  std::string PicExt;   // from the name's last dot, dot included
  std::string PicMime;  // sniffed from the bytes
  std::string PicHash;  // block hash of the bytes
  int64_t LastModified = 0;  // import time, Unix nanoseconds

  template <class C>
  void DbColumns(C& c) {
    c("picId", PicId, drivers::kKey);
    c("picName", PicName);
    c("picExt", PicExt);
    c("picMime", PicMime);
    c("picHash", PicHash);
    c("lastModified", LastModified);
  }

  // "select * from srv_picture where picId = ?" with PicId.
  utils::Status Get();
};

// One stored blob: a row of srv_picture_store, shared by every picture of that content.
struct SrvPictureStore {
  static constexpr std::string_view kTableName = "srv_picture_store";

  std::string PicHash;
  std::string OssId;

  template <class C>
  void DbColumns(C& c) {
    c("picHash", PicHash, drivers::kKey);
    c("ossId", OssId);
  }

  utils::Status Get();             // by PicHash
  utils::Result<bool> Exists();    // PicHash has a row
};

struct SrvPictures {
  std::vector<SrvPicture> Items;
  // Inserts every row in one transaction (the first failure rolls it back).
  utils::Status Insert();
  // For each content among the pictures whose name begins with `name`, the picture with the
  // smallest id; ordered by name.
  utils::Status GetByPrefix(const std::string& name);
};

struct SrvPictureStores {
  std::vector<SrvPictureStore> Items;
  utils::Status Insert();
};

// The state of one tar import.
struct Screenshot {
  SrvPictureStores spss;  // blobs stored during this import
  SrvPictures sps;        // pictures collected

  // Imports the tar: reads it on a task of its own, stores blobs as it goes and writes the
  // rows only once the whole tar was read.
  utils::Status SaveTar(utils::Reader& tar);
  // Stores one picture's blob unless its content is stored, and collects its rows.
  utils::Status savePic(std::string_view bytes, const std::string& name);

 private:
  // The reading of SaveTar, on its task: every entry, blobs stored, rows collected.
  utils::Status ReadTar(utils::Reader& tar, bool& thumbnailSource);
};

// The picture scaled, keeping its aspect ratio, to the smallest size covering 600 x 600 with a
// Lanczos filter, its centre cropped to exactly 600 x 600, encoded as JPEG at quality 75.
utils::Result<std::string> createThumbnail(std::string_view bytes);

// LIKE pattern of every name that begins with `name`, for "like ? escape '!'".
std::string escapeForLike(std::string_view name);

// The extension of a name from its last dot (within its last path element), dot included.
std::string Ext(std::string_view name);

// GET "/lecture/image" and GET "/lecture/getImageByName" of "/storage" (no token).
void GetPicService(web::Context& c);
void GetPicByNameService(web::Context& c);

}  // namespace picserver
