// Storage over the REST interface of an Ambry blob server: each operation is one plain HTTP
// request (no time-out, redirects followed, no authentication) to "http://host:port".
#pragma once

#include <string>

#include "drivers/oss/storage.h"

namespace oss {

class Ambry : public Storage {
 public:
  Ambry() = default;
  Ambry(std::string host, int port) : Host(std::move(host)), Port(port) {}

  std::string Host;
  int Port = 0;

  // "http://" host ":" port, no trailing "/".
  std::string BaseURL() const;

  utils::Status Delete(const std::string& id) override;
  utils::Result<std::string> GetFile(const std::string& id) override;
  // The body of the GET as it comes off the connection (the pieces libcurl hands over).
  utils::Status GetFileTo(const std::string& id, const PieceSink& sink) override;
  utils::Result<OssMeta> GetFileInfo(const std::string& id) override;
  utils::Result<UserMeta> GetFileUserMeta(const std::string& id) override;
  bool HealthCheck() override;
  utils::Result<std::string> PostFile(std::shared_ptr<utils::Reader> file,
                                      const std::any& extra = {}) override;
  utils::Result<std::string> PostFileBlock(std::string_view block,
                                           const std::any& extra = {}) override;

 private:
  utils::Result<std::string> postFile(std::shared_ptr<utils::Reader> body, int64_t size,
                                      const UserMeta* extra);
};

// Number texts read the way the blob server's headers are read (Go's strconv rules):
// errors read `strconv.ParseInt: parsing "x": invalid syntax` / `... value out of range`.
utils::Result<int64_t> ParseInt64(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False".
utils::Result<bool> ParseBool(std::string_view s);

}  // namespace oss
