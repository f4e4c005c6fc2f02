// ambry-local: the part of the Ambry blob interface that the object-store driver uses,
// served from a folder. Each blob is "<id>.blob" with its properties in "<id>.info" (one
// "header: value" per line); both are written to temporary names, synced and renamed, so a
// crash never leaves a half-written blob under its id.
//
//   ambry-local --port 1174 --dir /var/lib/ambry-local [--host 127.0.0.1]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "utils/files.h"
#include "web/router.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;

// Set once in main before the server starts; the handlers only read it.
fs::path gDir;

// Ids become file names, so an id that passes holds no slash or dot and names a file directly
// inside gDir.
bool ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Sixteen random bytes at two digits each give the 32 characters ValidId asks for; the 02 width
// keeps the leading zero, so byte 10 becomes "0a".
std::string NewId() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Closes fd even when fsync fails, and reports success only when both calls worked.
bool SyncClose(int fd) {
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Splits at the first ": ", so a value may contain another one: "a: b: c" gives key "a" and value
// "b: c". A file that cannot be opened gives an empty map.
std::map<std::string, std::string> ReadInfo(const std::string& id) {
  std::map<std::string, std::string> h;
  std::ifstream in(gDir / (id + ".info"));
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find(": ");
    if (p != std::string::npos) h[line.substr(0, p)] = line.substr(p + 2);
  }
  return h;
}

// ValidId comes first, so an unchecked id never reaches a path. Both files must be there for a
// blob to count as stored.
bool Exists(const std::string& id) {
  return ValidId(id) && fs::exists(gDir / (id + ".blob")) && fs::exists(gDir / (id + ".info"));
}

void Store(web::Context& c) {
  std::string id = NewId();
  fs::path tmp = gDir / (id + ".blob.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return c.String(500, "cannot create blob");
  char buf[1 << 16];
  long n;
  int64_t size = 0;
  bool ok = true;
  while ((n = c.ReadBody(buf, sizeof buf)) > 0) {
    size += n;
    // A write may take fewer bytes than asked, so the rest is retried from off. After a failed
    // write the body is still read to its end, but nothing more is written.
    for (long off = 0; ok && off < n;) {
      ssize_t w = ::write(fd, buf + off, size_t(n - off));
      if (w <= 0) ok = false; else off += w;
    }
  }
  ok = ok && n == 0 && SyncClose(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return c.String(500, "blob not stored");
  }
  std::string declared = c.Header("x-ambry-blob-size");
  // The header is optional and compared as text with the bytes counted: "42" matches a body of 42
  // bytes, "042" does not.
  if (!declared.empty() && declared != std::to_string(size)) {
    ::unlink(tmp.c_str());
    return c.String(400, "blob size does not match x-ambry-blob-size");
  }
  std::string info;
  for (const char* h : {"x-ambry-service-id", "x-ambry-content-type", "x-ambry-ttl",
                        "x-ambry-private", "x-ambry-owner-id"})
    info += fmt::format("{}: {}\n", h, c.Header(h));
  // Records the counted size, so it is right even when the client stated none.
  info += fmt::format("x-ambry-blob-size: {}\n", size);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[64];
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&now));
  info += fmt::format("x-ambry-creation-time: {}\n", when);
  for (const auto& f : c.RequestHeaders()) {
    std::string name(f.name_string());
    std::string lower = name;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // The lower-case copy serves only this prefix test; the name is stored as sent. A value with a
    // line break would add a line of its own to the info file, so it is left out.
    if (lower.rfind("x-ambry-um-", 0) == 0 && f.value().find('\n') == std::string::npos)
      info += fmt::format("{}: {}\n", name, std::string(f.value()));
  }
  fs::path infoTmp = gDir / (id + ".info.tmp");
  std::error_code ec;
  // The properties get their final name first and the blob last, so a blob never appears under its
  // id without them. The comma operator runs each rename and then tests the ec it set.
  if (!utils::WriteFileSynced(infoTmp.string(), info) || (fs::rename(infoTmp, gDir / (id + ".info"), ec), ec) ||
      (fs::rename(tmp, gDir / (id + ".blob"), ec), ec)) {
    fs::remove(infoTmp, ec);
    fs::remove(tmp, ec);
    // The first rename may already have succeeded when the second fails.
    fs::remove(gDir / (id + ".info"), ec);
    return c.String(500, "blob not stored");
  }
  c.SetHeader("Location", "/" + id);
  c.Status(201);
}

void Get(web::Context& c) {
  std::string id = c.Param("id");
  if (!Exists(id)) return c.Status(404);
  auto info = ReadInfo(id);
  c.SetHeader("Content-Type", info["x-ambry-content-type"].empty() ? "application/octet-stream"
                                                                   : info["x-ambry-content-type"]);
  c.File((gDir / (id + ".blob")).string());
}

// UserMetadata answers with the x-ambry-um- properties alone, BlobInfo with every stored property,
// those included.
void Info(web::Context& c) {
  std::string id = c.Param("id");
  if (!Exists(id)) return c.Status(404);
  bool user = c.Param("what") == "UserMetadata";
  if (!user && c.Param("what") != "BlobInfo") return c.Status(400);
  for (const auto& [k, v] : ReadInfo(id)) {
    // The prefix has 11 characters, and a longer key is required so that something follows it.
    // Case is ignored because Store keeps names as the client sent them.
    bool um = k.size() > 11 && strncasecmp(k.c_str(), "x-ambry-um-", 11) == 0;
    if (um == user || !user) c.SetHeader(k, v);
  }
  c.Status(200);
}

void Delete(web::Context& c) {
  std::string id = c.Param("id");
  if (!Exists(id)) return c.Status(404);
  std::error_code ec;
  // Once the blob file is gone Exists is false, even if the info file stays behind.
  fs::remove(gDir / (id + ".blob"), ec);
  fs::remove(gDir / (id + ".info"), ec);
  c.Status(202);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "1174", dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = argv[i + 1];
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--host") host = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: ambry-local --port N --dir FOLDER [--host ADDR]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: ambry-local --port N --dir FOLDER [--host ADDR]\n");
    return 2;
  }
  gDir = dir;
  std::error_code ec;
  fs::create_directories(gDir, ec);
  // Leftovers of a store that was cut off never became blobs.
  for (const auto& e : fs::directory_iterator(gDir, ec))
    if (e.path().extension() == ".tmp") fs::remove(e.path(), ec);

  web::Router router;
  auto g = router.Group("");
  g.GET("/healthCheck", [](web::Context& c) { c.String(200, "GOOD"); });
  g.POST("/", Store);
  g.GET("/:id", Get);
  g.GET("/:id/:what", Info);
  g.DELETE("/:id", Delete);
  web::Server server(router);
  // Listening comes before the start-up line, so that line is printed only once the address is
  // bound, with the port the server reports.
  auto st = server.Listen(host + ":" + port);
  if (!st.ok()) {
    std::fprintf(stderr, "ambry-local: %s\n", st.message().c_str());
    return 1;
  }
  std::printf("ambry-local on %s:%u, blobs in %s\n", host.c_str(), unsigned(server.Port()), dir.c_str());
  // Serve keeps running from here, and output to a pipe is buffered, so a program waiting for this
  // line needs the flush.
  std::fflush(stdout);
  st = server.Serve();
  return st.ok() ? 0 : 1;
}
