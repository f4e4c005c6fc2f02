// The object store: every piece of content (a block, a picture, a shared file) is one stored
// object that the store names by an id of its own choosing. The rest of the server sees the
// store only through Storage and its one process-wide instance OSSClient.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "utils/files.h"
#include "utils/status.h"

namespace oss {

// User metadata of an object ("extra" of the store calls).
using UserMeta = std::map<std::string, std::string>;

// Descriptive record of one stored object.
struct OssMeta {
  std::string Name;
  int64_t BlobSize = 0;
  std::string ServiceId;
  std::string ContentType;
  std::string CreationTime;  // as the store reports it
  int64_t TTL = -1;          // seconds; -1: never expires
  bool IsPrivate = false;
  std::string OwnerId;
  UserMeta Extra;
};

// A stream that knows its length (in-memory bodies).
class SizeReporter {
 public:
  virtual ~SizeReporter() = default;
  virtual int64_t Size() const = 0;
};

// A stream whose file information can be asked for (opened files); Stat may fail.
class StatReporter {
 public:
  virtual ~StatReporter() = default;
  virtual utils::Result<int64_t> StatSize() = 0;
};

// The object-store interface; operations in the order of the interface's record (by name).
// `extra` is either empty (no metadata: what every caller passes) or a UserMeta; anything else
// is refused with the driver's message. Ids are opaque and only valid for the driver that
// issued them. Every operation is safe to call from any number of threads at once.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual utils::Status Delete(const std::string& id) = 0;
  virtual utils::Result<std::string> GetFile(const std::string& id) = 0;
  // The content of `id` handed to `sink` piece by piece, in order, as it arrives, so that the
  // caller lands it where it wants and can check it on the way. Fails as GetFile does, or with
  // the sink's first error, which ends the read. This default reads the content whole
  // (GetFile) and hands it over as one piece.
  using PieceSink = std::function<utils::Status(std::string_view piece)>;
  virtual utils::Status GetFileTo(const std::string& id, const PieceSink& sink) {
    auto data = GetFile(id);
    if (!data.ok()) return data.status();
    return sink(*data);
  }
  virtual utils::Result<OssMeta> GetFileInfo(const std::string& id) = 0;
  virtual utils::Result<UserMeta> GetFileUserMeta(const std::string& id) = 0;
  virtual bool HealthCheck() = 0;
  // Stores everything `file` gives until its end; the stream must report its length
  // (SizeReporter, StatReporter, utils::File or utils::StringReader).
  virtual utils::Result<std::string> PostFile(std::shared_ptr<utils::Reader> file,
                                              const std::any& extra = {}) = 0;
  virtual utils::Result<std::string> PostFileBlock(std::string_view block,
                                                   const std::any& extra = {}) = 0;
};

}  // namespace oss
