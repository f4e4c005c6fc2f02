/*
 * Keeps each object as one GridFS file and carries its record in that file's metadata document. An
 * operation checks its arguments, borrows a pooled client, opens a GridFS handle or a collection
 * on it, and releases everything before the client goes back. Both post methods run through store
 * and both metadata getters through readMeta, so the functions that write and parse the record
 * must agree on field names. The pool and the counter of borrowed clients are the state that
 * operations share; the pool is created and pinged before a MongoDB object exists and is destroyed
 * with it.
 */
#include "drivers/oss/gridfs.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <typeinfo>
#include <vector>

#include "utils/log.h"

namespace oss {
namespace {

// Held as std::string because the client library takes NUL-terminated names, which a string_view
// does not promise. The collection names must follow the prefix, since Delete addresses "fs.files"
// and "fs.chunks" directly.
const std::string kDb(kGridFSDatabase);
const std::string kPrefix(kGridFSPrefix);
const std::string kFilesColl = kPrefix + ".files";
const std::string kChunksColl = kPrefix + ".chunks";

// The client library's own warnings go to the server's log instead of standard error.
void LogFromMongoc(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_ERROR)
    utils::LogError("mongoc {}: {}", domain ? domain : "", message ? message : "");
  else if (level == MONGOC_LOG_LEVEL_WARNING)
    utils::LogWarn("mongoc {}: {}", domain ? domain : "", message ? message : "");
}

// Must run before any other client library call, so both ways of opening a store start with it.
// Concurrent callers wait in call_once until the first one has finished.
void InitMongoc() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();  // never cleaned up: the store lives as long as the process
    mongoc_log_set_handler(LogFromMongoc, nullptr);
  });
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated with malloc and belongs to the caller, so it is copied before
  // the free. If demangling fails, the raw name is used and free gets a null pointer, which is
  // harmless.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// Keeps the message alone; code and domain are lost, so a caller that needs the code must look at
// it first, as Find does.
utils::Status ClientError(const bson_error_t& err) { return utils::Status::Error(err.message); }

// The client reports a file that is not there without an error of its own.
const char kNotFound[] = "not found";

const char* BsonTypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_INT64: return "int64";
    default: return "other";
  }
}

struct BsonDoc {  // a bson_t on the stack that is always destroyed
  // The initialiser uses the buffer inside bson_t, and larger documents move to the heap, which is
  // why the destructor is needed. Copying is forbidden because two copies would release the same
  // memory.
  bson_t b = BSON_INITIALIZER;
  BsonDoc() = default;
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc() { bson_destroy(&b); }
};

bson_t* OidFilter(bson_t* out, const char* key, const bson_oid_t& oid) {
  BSON_APPEND_OID(out, key, &oid);
  return out;
}

}  // namespace

// ---------------- pieces ----------------

utils::Result<const UserMeta*> CheckGridFSExtra(const std::any& extra) {
  // The returned pointer refers into `extra`, so it is valid as long as the caller's object is.
  // Null with an ok status means that no user metadata was given.
  if (!extra.has_value()) return static_cast<const UserMeta*>(nullptr);
  if (const UserMeta* m = std::any_cast<UserMeta>(&extra)) return m;
  return utils::Status::Errorf("can not assert extra (type {}) to map[string]string",
                               TypeName(extra.type()));
}

utils::Result<bson_oid_t> ParseGridFSId(const std::string& id) {
  // bson_oid_init_from_string does not report malformed text, so length and digits are checked
  // beforehand. The digit test also rejects an embedded NUL.
  bool ok = id.size() == 24;
  for (char c : id) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) {
    // Caps the echoed id at 64 characters, so an oversized argument does not swell the error text.
    std::string shown = id.size() > 64 ? id.substr(0, 64) + "..." : id;
    return utils::Status::Errorf("invalid object id \"{}\": want 24 hexadecimal digits", shown);
  }
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, id.c_str());
  return oid;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the seconds field must not run ahead of the clock.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  // Any zone whose offset is zero at that moment gets "Z", not just UTC itself.
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of 19800 seconds gives 5 hours and 1800 / 60 = 30 minutes, "+05:30"; -12600 is made
  // positive first and gives "-03:30". The % 100 holds the hours to two digits, so the text fits
  // in `zone`.
  const int hours = int(off / 3600 % 100), minutes = int(off % 3600 / 60);
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return out + zone;
}

OssMeta NewGridFSMeta(const UserMeta* extra, int64_t size, std::chrono::system_clock::time_point now) {
  OssMeta m;
  if (extra) {
    if (auto it = extra->find("name"); it != extra->end()) m.Name = it->second;
    if (auto it = extra->find("owenerId"); it != extra->end()) m.OwnerId = it->second;
    // The whole map is kept, so a name or owner taken from it above also stays in Extra and
    // GetFileUserMeta returns it.
    m.Extra = *extra;
  }
  m.BlobSize = size;
  m.ServiceId = std::string(kGridFSServiceId);
  m.ContentType = "";
  m.CreationTime = FormatRFC3339Local(now);
  m.TTL = -1;
  m.IsPrivate = false;
  return m;
}

void AppendGridFSMeta(bson_t* out, const OssMeta& m) {
  BSON_APPEND_UTF8(out, "name", m.Name.c_str());
  BSON_APPEND_INT64(out, "blobsize", m.BlobSize);
  BSON_APPEND_UTF8(out, "serviceid", m.ServiceId.c_str());
  BSON_APPEND_UTF8(out, "contenttype", m.ContentType.c_str());
  BSON_APPEND_UTF8(out, "creationtime", m.CreationTime.c_str());
  BSON_APPEND_INT64(out, "ttl", m.TTL);
  BSON_APPEND_BOOL(out, "isprivate", m.IsPrivate);
  BSON_APPEND_UTF8(out, "ownerid", m.OwnerId.c_str());
  bson_t extra;
  // Between begin and end the bytes belong to the child document; `out` must not be appended to
  // until the end call closes it.
  BSON_APPEND_DOCUMENT_BEGIN(out, "extra", &extra);
  for (const auto& [k, v] : m.Extra)
    bson_append_utf8(&extra, k.data(), int(k.size()), v.data(), int(v.size()));
  bson_append_document_end(out, &extra);
}

// Walks the fields once, in whatever order they are stored, and copies values into the record, so
// the result does not depend on `metadata` afterwards. A null document gives the zero record, and
// a field that occurs twice keeps its last value.
utils::Result<OssMeta> ParseGridFSMeta(const bson_t* metadata) {
  OssMeta m;
  m.TTL = 0;  // absent fields keep their zero value
  bson_iter_t it;
  if (!metadata || !bson_iter_init(&it, metadata)) return m;
  auto wrong = [](const std::string& key, bson_type_t t) {
    return utils::Status::Errorf("GridFS metadata field \"{}\" has type {}", key, BsonTypeName(t));
  };
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    bson_type_t t = bson_iter_type(&it);
    // At most one of `text` and `number` is set; it points at the member that the field fills, so
    // each kind needs one type check.
    std::string* text = key == "name"           ? &m.Name
                        : key == "serviceid"    ? &m.ServiceId
                        : key == "contenttype"  ? &m.ContentType
                        : key == "creationtime" ? &m.CreationTime
                        : key == "ownerid"      ? &m.OwnerId
                                                : nullptr;
    int64_t* number = key == "blobsize" ? &m.BlobSize : key == "ttl" ? &m.TTL : nullptr;
    // Null counts as absent and is skipped before the type checks, so it leaves the zero value
    // instead of failing.
    if (t == BSON_TYPE_NULL) continue;
    if (text) {
      if (t != BSON_TYPE_UTF8) return wrong(key, t);
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      text->assign(s, len);
    } else if (number) {
      // Any numeric width is accepted, and a double loses its fraction: 1024.0 becomes 1024.
      if (t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64) *number = bson_iter_as_int64(&it);
      else if (t == BSON_TYPE_DOUBLE) *number = int64_t(bson_iter_double(&it));
      else return wrong(key, t);
    } else if (key == "isprivate") {
      if (t != BSON_TYPE_BOOL) return wrong(key, t);
      m.IsPrivate = bson_iter_bool(&it);
    } else if (key == "extra") {
      if (t != BSON_TYPE_DOCUMENT) return wrong(key, t);
      bson_iter_t e;
      bson_iter_recurse(&it, &e);
      while (bson_iter_next(&e)) {
        std::string ek = bson_iter_key(&e);
        if (bson_iter_type(&e) == BSON_TYPE_NULL) {
          // Unlike a null top-level field, a null entry here keeps its key, with empty text as its
          // value.
          m.Extra[ek] = "";
          continue;
        }
        // The name is given with its path, so a number stored under "color" is reported as
        // "extra.color".
        if (bson_iter_type(&e) != BSON_TYPE_UTF8) return wrong("extra." + ek, bson_iter_type(&e));
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&e, &len);
        m.Extra[ek] = std::string(s, len);
      }
    }
    // Other fields (written by other tools) are not part of the record.
  }
  return m;
}

// ---------------- the store ----------------

class MongoDB::Client {
 public:
  // The counter rises after the pop, which may wait while all pooled clients are taken. Handles
  // made from this client must be declared after it, so that they are destroyed before it goes
  // back to the pool.
  explicit Client(MongoDB& s) : s_(s), c_(mongoc_client_pool_pop(s.pool_)) { s_.inUse_++; }
  ~Client() {
    // The push comes before the decrement, so a count of 0 means that the clients are really back
    // in the pool.
    mongoc_client_pool_push(s_.pool_, c_);
    s_.inUse_--;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  mongoc_client_t* get() const { return c_; }

 private:
  MongoDB& s_;
  mongoc_client_t* c_;
};

namespace {

// GridFS handle and file of one operation, released in order on every path.
struct GridFS {
  mongoc_gridfs_t* fs = nullptr;
  mongoc_gridfs_file_t* file = nullptr;
  GridFS() = default;
  GridFS(const GridFS&) = delete;
  GridFS& operator=(const GridFS&) = delete;
  ~GridFS() {
    // The file depends on the GridFS handle and therefore goes first. Either pointer may still be
    // null when Open or Find failed.
    if (file) mongoc_gridfs_file_destroy(file);
    if (fs) mongoc_gridfs_destroy(fs);
  }
  // Must succeed before Find or a file creation, which both use `fs`.
  utils::Status Open(mongoc_client_t* c) {
    bson_error_t err{};
    fs = mongoc_client_get_gridfs(c, kDb.c_str(), kPrefix.c_str(), &err);
    return fs ? utils::OkStatus() : ClientError(err);
  }
  utils::Status FileError() {
    bson_error_t err{};
    // The call returns false when the file has recorded no error; the general message then stands
    // in for the missing details.
    if (mongoc_gridfs_file_error(file, &err)) return ClientError(err);
    return utils::Status::Error("GridFS file operation failed");
  }
  // Finds the file with that object id.
  utils::Status Find(const bson_oid_t& oid) {
    BsonDoc filter;
    OidFilter(&filter.b, "_id", oid);
    bson_error_t err{};
    file = mongoc_gridfs_find_one_with_opts(fs, &filter.b, nullptr, &err);
    if (file) return utils::OkStatus();
    // A null file has two meanings: a nonzero code is a real failure, such as a lost connection,
    // while 0 means that no document matched.
    if (err.code != 0) return ClientError(err);
    return utils::Status::Error(kNotFound);
  }
};

}  // namespace

MongoDB::MongoDB(std::string host, int port, mongoc_client_pool_t* pool)
    : Host(std::move(host)), Port(port), pool_(pool) {}

// Every borrowed client must be back by now, so no operation may still be running on this object.
MongoDB::~MongoDB() { mongoc_client_pool_destroy(pool_); }

namespace {

// Takes over `uri` and destroys it on success and failure alike, which works because the pool
// keeps its own copy.
utils::Result<mongoc_client_pool_t*> OpenPool(mongoc_uri_t* uri) {
  const int32_t timeout = int32_t(kGridFSConnectTimeout.count());
  for (const char* opt : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS})
    if (!mongoc_uri_has_option(uri, opt)) mongoc_uri_set_option_as_int32(uri, opt, timeout);
  bson_error_t err{};
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!pool) return ClientError(err);
  // The error format has to be chosen before the first client is popped, so it is set here and not
  // by the callers.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return pool;
}

// The client connects lazily: one ping shows at start whether the server answers.
utils::Status Ping(mongoc_client_pool_t* pool) {
  // Popped and pushed by hand, since the Client guard needs a MongoDB object and none exists yet.
  // There is no return between the two calls.
  mongoc_client_t* c = mongoc_client_pool_pop(pool);
  BsonDoc cmd, reply;
  BSON_APPEND_INT32(&cmd.b, "ping", 1);
  bson_error_t err{};
  bool ok = mongoc_client_command_simple(c, "admin", &cmd.b, nullptr, &reply.b, &err);
  mongoc_client_pool_push(pool, c);
  return ok ? utils::OkStatus() : ClientError(err);
}

// A pool for `uri` (taken over) whose server has answered a ping.
utils::Result<mongoc_client_pool_t*> OpenPingedPool(mongoc_uri_t* uri) {
  auto pool = OpenPool(uri);
  if (!pool.ok()) return pool.status();
  if (auto st = Ping(*pool); !st.ok()) {
    // No object owns the pool at this point, so a failed ping has to destroy it here; on success
    // ownership passes to the caller.
    mongoc_client_pool_destroy(*pool);
    return st;
  }
  return *pool;
}

}  // namespace

utils::Result<std::unique_ptr<MongoDB>> MongoDB::Open(const std::string& host, int port) {
  InitMongoc();
  // The range check protects the later conversion to uint16_t, where 65536 would turn into 0.
  if (port < 1 || port > 65535) return utils::Status::Errorf("invalid MongoDB port {}", port);
  // The host must be one name or address: anything that would add hosts or options to the
  // connection string is refused.
  bool okHost = !host.empty();
  for (char c : host)
    okHost = okHost && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                        c == '_' || c == ':' || c == '[' || c == ']' || c == '%');
  // "db1,db2" fails on its comma and "db/?tls=false" on its slash.
  if (!okHost) return utils::Status::Errorf("invalid MongoDB host \"{}\"", host);
  std::string h = host;
  // "::1" becomes "[::1]", while a host already in brackets is left alone. The brackets go into
  // the connection string only; Host keeps the caller's spelling.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";  // IPv6
  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(h.c_str(), uint16_t(port));
  if (!uri) return utils::Status::Errorf("invalid MongoDB address \"{}:{}\"", host, port);
  auto pool = OpenPingedPool(uri);
  if (!pool.ok()) return pool.status();
  return std::unique_ptr<MongoDB>(new MongoDB(host, port, *pool));
}

utils::Result<std::unique_ptr<MongoDB>> MongoDB::OpenURI(const std::string& uriText) {
  InitMongoc();
  bson_error_t err{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uriText.c_str(), &err);
  if (!uri) return ClientError(err);
  std::string host;
  int port = 0;
  // Host and port are copied now because OpenPingedPool destroys `uri`. The first listed host
  // stands for a whole replica set; without a host list they stay empty and 0.
  if (const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri)) {
    host = hosts->host;
    port = hosts->port;
  }
  auto pool = OpenPingedPool(uri);
  if (!pool.ok()) return pool.status();
  return std::unique_ptr<MongoDB>(new MongoDB(host, port, *pool));
}

utils::Result<std::unique_ptr<Storage>> NewMongoDB(const std::string& host, int port) {
  auto s = MongoDB::Open(host, port);
  if (!s.ok()) return s.status();
  return std::unique_ptr<Storage>(std::move(s).value());
}

// Content comes from `file` if it is set, otherwise from `block`. The order matters: create the
// file, write the content, attach the metadata, save, and read the id last.
utils::Result<std::string> MongoDB::store(std::shared_ptr<utils::Reader> file, std::string_view block,
                                          const std::any& extra) {
  auto ex = CheckGridFSExtra(extra);
  if (!ex.ok()) return ex.status();
  Client c(*this);
  GridFS g;
  if (auto st = g.Open(c.get()); !st.ok()) return st;
  mongoc_gridfs_file_opt_t opt{};
  opt.chunk_size = kGridFSChunkSize;
  g.file = mongoc_gridfs_create_file(g.fs, &opt);
  if (!g.file) return utils::Status::Error("GridFS: could not create a new file");

  // The client writes the file's document already with its first full chunk; a store that
  // fails halfway removes what it wrote (nobody has the id), like chunks of a failed upload.
  auto fail = [&](utils::Status st) -> utils::Status {
    bson_error_t ignored{};
    // The removal's own error is dropped so that the caller sees the first one, which was already
    // captured in `st` when this was called.
    mongoc_gridfs_file_remove(g.file, &ignored);
    return st;
  };
  int64_t written = 0;
  auto write = [&](const char* data, size_t n) -> utils::Status {
    while (n > 0) {
      // Large blocks go out in chunk-sized parts: 2621440 bytes become 1048576, 1048576 and
      // 524288. An empty block skips the loop and still reaches the save below.
      size_t part = std::min<size_t>(n, kGridFSChunkSize);
      mongoc_iovec_t iov;
      iov.iov_base = const_cast<char*>(data);
      iov.iov_len = part;
      ssize_t w = mongoc_gridfs_file_writev(g.file, &iov, 1, 0);
      // A short write counts as a failure as well, so `written` grows only by complete parts and
      // is exact when it becomes the blob size.
      if (w < 0 || size_t(w) != part) return g.FileError();
      written += w;
      data += part;
      n -= part;
    }
    return utils::OkStatus();
  };
  if (file) {
    std::vector<char> buf(kGridFSChunkSize);
    for (;;) {
      auto n = file->Read(buf.data(), buf.size());
      if (!n.ok()) return fail(n.status());
      // A count of 0 marks the end of the stream. Shorter reads are fine, because the client fills
      // its chunks across successive writes.
      if (*n == 0) break;
      if (auto st = write(buf.data(), *n); !st.ok()) return fail(st);
    }
  } else if (auto st = write(block.data(), block.size()); !st.ok()) {
    return fail(st);
  }

  // Built after the content, since a stream's size is known only once it has been read to the end.
  OssMeta meta = NewGridFSMeta(*ex, written, std::chrono::system_clock::now());
  BsonDoc md;
  AppendGridFSMeta(&md.b, meta);
  mongoc_gridfs_file_set_metadata(g.file, &md.b);
  mongoc_gridfs_file_set_filename(g.file, meta.Name.c_str());
  if (!mongoc_gridfs_file_save(g.file)) return fail(g.FileError());

  const bson_value_t* id = mongoc_gridfs_file_get_id(g.file);
  if (!id || id->value_type != BSON_TYPE_OID)
    return utils::Status::Errorf("can not assert gfs.Id() (type {}) to bson.ObjectId",
                                 BsonTypeName(id ? id->value_type : BSON_TYPE_EOD));
  // 24 hexadecimal digits and the terminating NUL.
  char hex[25];
  bson_oid_to_string(&id->value.v_oid, hex);
  return std::string(hex);
}

utils::Result<std::string> MongoDB::PostFile(std::shared_ptr<utils::Reader> file, const std::any& extra) {
  // store takes a null stream to mean "use the block", so without this check a missing stream
  // would be stored as an empty object.
  if (!file) return utils::Status::Error("PostFile: no stream given");
  return store(std::move(file), {}, extra);
}

utils::Result<std::string> MongoDB::PostFileBlock(std::string_view block, const std::any& extra) {
  return store(nullptr, block, extra);
}

utils::Result<std::string> MongoDB::GetFile(const std::string& id) {
  auto oid = ParseGridFSId(id);
  if (!oid.ok()) return oid.status();
  Client c(*this);
  GridFS g;
  if (auto st = g.Open(c.get()); !st.ok()) return st;
  if (auto st = g.Find(*oid); !st.ok()) return st;
  const int64_t length = mongoc_gridfs_file_get_length(g.file);
  if (length < 0) return utils::Status::Errorf("GridFS file {} has a negative length {}", id, length);
  std::string out;
  // The length comes from the stored document and may be more than a string can hold; both ways in
  // which resize can throw become an error status.
  try {
    out.resize(size_t(length));
  } catch (const std::exception&) {
    return utils::Status::Errorf("GridFS file {} of {} bytes does not fit in memory", id, length);
  }
  size_t have = 0;
  while (have < out.size()) {
    mongoc_iovec_t iov;
    iov.iov_base = out.data() + have;
    iov.iov_len = out.size() - have;
    // min_bytes = all that is asked: with less the client stops at each chunk boundary.
    ssize_t r = mongoc_gridfs_file_readv(g.file, &iov, 1, iov.iov_len, 0);
    if (r < 0) return g.FileError();
    // No progress before the announced length means that content is missing. Stopping here avoids
    // an endless loop and never returns a shortened object as if it were whole.
    if (r == 0)
      return utils::Status::Errorf("GridFS file {} ended after {} of {} bytes", id, have, length);
    have += size_t(r);
  }
  return out;
}

utils::Result<OssMeta> MongoDB::readMeta(const std::string& id) {
  auto oid = ParseGridFSId(id);
  if (!oid.ok()) return oid.status();
  Client c(*this);
  GridFS g;
  if (auto st = g.Open(c.get()); !st.ok()) return st;
  if (auto st = g.Find(*oid); !st.ok()) return st;
  // The metadata belongs to g.file; parsing copies it into the result before the destructors run.
  // A file stored without metadata gives the zero record.
  return ParseGridFSMeta(mongoc_gridfs_file_get_metadata(g.file));
}

utils::Result<OssMeta> MongoDB::GetFileInfo(const std::string& id) { return readMeta(id); }

utils::Result<UserMeta> MongoDB::GetFileUserMeta(const std::string& id) {
  // Parses the whole record, so a wrongly typed field outside "extra" makes this fail too.
  auto m = readMeta(id);
  if (!m.ok()) return m.status();
  return std::move(m->Extra);
}

utils::Status MongoDB::Delete(const std::string& id) {
  auto oid = ParseGridFSId(id);
  if (!oid.ok()) return oid.status();
  Client c(*this);
  // The file's document first: once it is gone no reader finds the file, and an id that is
  // already gone is reported as such.
  mongoc_collection_t* files = mongoc_client_get_collection(c.get(), kDb.c_str(), kFilesColl.c_str());
  BsonDoc filter, reply;
  OidFilter(&filter.b, "_id", *oid);
  bson_error_t err{};
  bool ok = mongoc_collection_delete_one(files, &filter.b, nullptr, &reply.b, &err);
  // Destroyed before the result is checked, so the early return leaks nothing.
  mongoc_collection_destroy(files);
  if (!ok) return ClientError(err);
  bson_iter_t it;
  int64_t deleted = 0;
  if (bson_iter_init_find(&it, &reply.b, "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it))
    deleted = bson_iter_as_int64(&it);
  // A delete that matches nothing succeeds for the server, so only the count reveals an unknown
  // id.
  if (deleted == 0) return utils::Status::Error(kNotFound);

  mongoc_collection_t* chunks = mongoc_client_get_collection(c.get(), kDb.c_str(), kChunksColl.c_str());
  BsonDoc chunkFilter, chunkReply;
  // Chunks refer to their file through "files_id"; their own "_id" is a different value.
  OidFilter(&chunkFilter.b, "files_id", *oid);
  ok = mongoc_collection_delete_many(chunks, &chunkFilter.b, nullptr, &chunkReply.b, &err);
  mongoc_collection_destroy(chunks);
  // The number of removed chunks is not checked, because an empty object has none.
  return ok ? utils::OkStatus() : ClientError(err);
}

}  // namespace oss
