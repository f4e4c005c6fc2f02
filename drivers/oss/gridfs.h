// Storage over GridFS files of a MongoDB server: every object is one GridFS file in the
// database "zorv" under the prefix "fs" ("fs.files" holds one document per object, "fs.chunks"
// its content in 1 MiB chunks); its id is the file's object id as 24 lower-case hex digits.
//
// A mongoc_client_t is not thread-safe, so the store holds a client pool and every operation
// takes a client of its own and gives it back on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "drivers/oss/storage.h"
#include "utils/status.h"

namespace oss {

inline constexpr std::string_view kGridFSDatabase = "zorv";
inline constexpr std::string_view kGridFSPrefix = "fs";
// Set on every new file; the client library's own default would be 255 KiB.
inline constexpr uint32_t kGridFSChunkSize = 1048576;
inline constexpr std::string_view kGridFSServiceId = "zorv-server";
// Dial and server-selection time-out of the start-up ping.
inline constexpr std::chrono::milliseconds kGridFSConnectTimeout{10000};

class MongoDB : public Storage {
 public:
  // Opens the client pool for host:port and pings the server, waiting at most
  // kGridFSConnectTimeout; an unreachable server fails with the client's error.
  static utils::Result<std::unique_ptr<MongoDB>> Open(const std::string& host, int port);
  // The same for a full connection string (a replica set, credentials, TLS options); the
  // time-outs above are set unless the string names its own.
  static utils::Result<std::unique_ptr<MongoDB>> OpenURI(const std::string& uri);

  ~MongoDB() override;
  MongoDB(const MongoDB&) = delete;
  MongoDB& operator=(const MongoDB&) = delete;

  const std::string Host;
  const int Port;

  utils::Status Delete(const std::string& id) override;
  utils::Result<std::string> GetFile(const std::string& id) override;
  utils::Result<OssMeta> GetFileInfo(const std::string& id) override;
  utils::Result<UserMeta> GetFileUserMeta(const std::string& id) override;
  bool HealthCheck() override { return true; }  // contacts nothing, as before
  utils::Result<std::string> PostFile(std::shared_ptr<utils::Reader> file,
                                      const std::any& extra = {}) override;
  utils::Result<std::string> PostFileBlock(std::string_view block,
                                           const std::any& extra = {}) override;

  // Clients taken from the pool and not given back yet: 0 whenever no operation runs.
  int ClientsInUse() const { return inUse_.load(); }

 private:
  class Client;  // one pooled client for the length of one operation
  class Upload;  // one new GridFS file being written
  MongoDB(std::string host, int port, mongoc_client_pool_t* pool);
  utils::Result<std::string> store(std::shared_ptr<utils::Reader> file, std::string_view block,
                                   const std::any& extra);
  utils::Result<OssMeta> readMeta(const std::string& id);

  mongoc_client_pool_t* pool_;
  std::atomic<int> inUse_{0};
};

// For oss::New: the store behind platform "mongodb".
utils::Result<std::unique_ptr<Storage>> NewMongoDB(const std::string& host, int port);

// ---- pieces of the driver, exposed for its tests ----

// `extra` must be absent or a UserMeta; anything else gives
// "can not assert extra (type <type>) to map[string]string".
utils::Result<const UserMeta*> CheckGridFSExtra(const std::any& extra);

// The 24 hexadecimal digits of an object id (either case); anything else fails before the
// server is asked.
utils::Result<bson_oid_t> ParseGridFSId(const std::string& id);

// RFC 3339 in the local zone with its offset ("2024-05-01T10:00:00+02:00", "Z" at UTC).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The record that a new object's metadata holds: name and owner from `extra` ("name",
// "owenerId" spelt so), `size` bytes, ServiceId "zorv-server", TTL -1, not private.
OssMeta NewGridFSMeta(const UserMeta* extra, int64_t size, std::chrono::system_clock::time_point now);

// The metadata document: every field under its name in lower case, sizes as 64-bit integers,
// extra as a sub-document of texts. `out` must be initialised.
void AppendGridFSMeta(bson_t* out, const OssMeta& meta);

// Reads a metadata document back; fields that are absent keep their zero value. A field of
// the wrong type fails with a message naming it.
utils::Result<OssMeta> ParseGridFSMeta(const bson_t* metadata);

}  // namespace oss
