/*
 * Imports pictures from a tar and answers requests for them by id or by name prefix. On import
 * each JPEG entry passes through savePic, which posts unseen content to the object store and
 * collects rows in memory; SaveTar writes the rows after the whole tar was read. On request the
 * row in srv_picture gives the hash, srv_picture_store turns the hash into the object id, and the
 * bytes come from the object store. The database handle and the object store client are globals
 * that must be set up first; when either is null, the work that needs it ends in an error.
 */
#include "picserver/picserver.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "apps/storage/sniff.h"
#include "utils/token.h"
#include "drivers/oss/oss.h"
#include "picserver/tables.h"
#include "utils/chan.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "web/context.h"

namespace picserver {

namespace {

utils::Result<drivers::SqlDb*> DB() {
  if (drivers::SQLDB == nullptr) return utils::Status::Error("database is not set up");
  return drivers::SQLDB;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// All rows go in or none do. An empty list is fine and commits an empty transaction, which happens
// when every picture of a tar was already stored.
template <class T>
utils::Status InsertAll(std::vector<T>& items) {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto tx = (*db)->Begin();
  if (!tx.ok()) return tx.status();
  for (T& item : items) {
    if (utils::Status s = (*tx)->Insert(item); !s.ok()) {
      (void)(*tx)->Rollback();
      return s;
    }
  }
  if (utils::Status s = (*tx)->Commit(); !s.ok()) {
    (void)(*tx)->Rollback();
    return s;
  }
  return utils::OkStatus();
}

// The source of libarchive's reads.
struct TarSource {
  utils::Reader* reader;
  std::vector<char> buf = std::vector<char>(64 * 1024);
};

// libarchive reads from the returned pointer until its next call, so the buffer belongs to
// TarSource, which outlives the archive handle. A result of 0 tells libarchive that the input has
// ended.
la_ssize_t TarRead(struct archive* a, void* ctx, const void** out) {
  auto* src = static_cast<TarSource*>(ctx);
  auto n = src->reader->Read(src->buf.data(), src->buf.size());
  if (!n.ok()) {
    // Hands the reader's message to the archive, where ArchiveError picks it up once the failing
    // libarchive call returns.
    archive_set_error(a, EIO, "%s", n.message().c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

std::string ArchiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "tar read failed";
}

// "Mon, 02 Jan 2006 15:04:05 GMT" in Unix nanoseconds; -1 when the text has another form.
int64_t ParseIfModifiedSince(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" counts as another form, so the whole header has to match.
  if (end == nullptr || *end != '\0') return -1;
  // timegm takes the fields as UTC whatever the server's zone: "Thu, 01 Jan 1970 00:00:10 GMT"
  // gives 10, returned as 10000000000.
  const time_t t = timegm(&tm);
  return int64_t(t) * 1000000000;
}

// Steps shared by both routes once the picture is known: the conditional request, the blob
// and the answer.
void ServePicture(web::Context& c, const SrvPicture& pic) {
  const std::string ims = c.Header("If-Modified-Since");
  if (!utils::Blank(ims)) {
    const int64_t since = ParseIfModifiedSince(ims);
    // An unreadable date (-1) is ignored and the picture is sent. The comparison is strict and in
    // nanoseconds: for a picture imported at 10.5 s, a header of 10 s is earlier and gets the full
    // answer, one of 11 s gets 304.
    if (since >= 0 && since > pic.LastModified) {
      utils::LogInfo("not modified.");
      c.Status(304);
      return;
    }
  }
  SrvPictureStore store;
  store.PicHash = pic.PicHash;
  if (utils::Status s = store.Get(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(500);
    return;
  }
  if (oss::OSSClient == nullptr) {
    utils::LogError("object store is not set up");
    c.Status(500);
    return;
  }
  auto bytes = oss::OSSClient->GetFile(store.OssId);
  if (!bytes.ok()) {
    utils::LogError("{}", bytes.message());
    c.Status(500);
    return;
  }
  c.Data(200, pic.PicMime, *bytes);
  // The answer is already under way at this point, so a failed write can only be logged.
  if (!c.SendOk()) utils::LogError("write of picture {} failed.", pic.PicId);
}

}  // namespace

utils::Status RegisterTables(drivers::TableRegistry& reg) {
  if (utils::Status s = reg.Add<SrvPicture>(); !s.ok()) return s;
  return reg.Add<SrvPictureStore>();
}

// A dot in a folder name does not count: "a.b/c" has its last dot before the last separator and
// gives "", while "a.b/c.jpg" gives ".jpg".
std::string Ext(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  const size_t from = sep == std::string_view::npos ? 0 : sep + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < from) return "";
  return std::string(name.substr(dot));
}

// "a_1" becomes "a!_1%", which matches "a_1.jpg" but not "ab1.jpg". An empty name would give "%"
// and match every picture, so GetPicByNameService turns blank names away first.
std::string escapeForLike(std::string_view name) {
  // '!' escapes: the server treats '%' as a wildcard even where it is named as the escape.
  std::string out;
  out.reserve(name.size() + 2);
  for (char ch : name) {
    if (ch == '_' || ch == '%' || ch == '!') out.push_back('!');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

utils::Status SrvPicture::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectOne(*this, "select * from srv_picture where picId = ?", PicId);
}

utils::Status SrvPictureStore::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectOne(*this, "select * from srv_picture_store where picHash = ?", PicHash);
}

// The query selects the key itself, so an empty text stands for no row.
utils::Result<bool> SrvPictureStore::Exists() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto h = (*db)->SelectStr("select picHash from srv_picture_store where picHash = ?", PicHash);
  if (!h.ok()) return h.status();
  return !h->empty();
}

utils::Status SrvPictures::Insert() { return InsertAll(Items); }
utils::Status SrvPictureStores::Insert() { return InsertAll(Items); }

// The inner query picks one id per hash, so pictures with equal bytes under several matching names
// appear once. The outer query then orders the chosen rows by name.
utils::Status SrvPictures::GetByPrefix(const std::string& name) {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(Items,
                       "select * from srv_picture where picId in (select min(picId) from srv_picture where "
                       "picName like ? escape '!' group by picHash) order by picName asc",
                       escapeForLike(name));
}

utils::Status Screenshot::savePic(std::string_view bytes, const std::string& name) {
  const std::string hash = utils::CalcBlockHash(bytes);
  bool stored = false;
  // Rows of this import are not in the database until SaveTar ends, so content repeated within one
  // tar can be recognised only in this list.
  for (const auto& s : spss.Items) stored = stored || s.PicHash == hash;
  if (!stored) {
    SrvPictureStore probe;
    probe.PicHash = hash;
    auto exists = probe.Exists();
    if (!exists.ok()) return exists.status();
    stored = *exists;
  }
  if (!stored) {
    if (oss::OSSClient == nullptr) return utils::Status::Error("object store is not set up");
    auto id = oss::OSSClient->PostFileBlock(bytes);
    if (!id.ok()) return id.status();
    spss.Items.push_back(SrvPictureStore{hash, *id});
  }
  SrvPicture pic;
  // Each call adds a picture row, even for known content; only the blob and its store row are
  // shared.
  pic.PicId = utils::GenUUID();
  pic.PicName = name;
  pic.PicExt = Ext(name);
  pic.PicMime = storage::DetectContentType(bytes);
  pic.PicHash = hash;
  pic.LastModified = NowNanos();
  sps.Items.push_back(std::move(pic));
  return utils::OkStatus();
}

// The caller waits for the reading task, so tar needs to live no longer than this call. When
// reading fails, no row is written.
utils::Status Screenshot::SaveTar(utils::Reader& tar) {
  // The tar is read on a task of its own, which reports exactly one result.
  auto result = std::make_shared<utils::Chan<utils::Status>>(1);
  bool thumbnailSource = false;
  std::thread reader([&, result] {
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    TarSource src{&tar};
    utils::Status st;
    if (archive_read_open(a, &src, nullptr, TarRead, nullptr) != ARCHIVE_OK) {
      st = utils::Status::Error(ArchiveError(a));
    }
    while (st.ok()) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      // Warnings lie above this limit and leave the entry usable; only failed and fatal results
      // end the import.
      if (r < ARCHIVE_WARN) {
        st = utils::Status::Error(ArchiveError(a));
        break;
      }
      const char* pathname = archive_entry_pathname(e);
      const std::string name = pathname != nullptr ? pathname : "";
      // Regular files only (hard links are entries of their own kind).
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
          !EndsWith(name, ".jpg")) {
        // The skipped entry's data needs no reading, as the next header call passes over it.
        continue;
      }
      std::string bytes;
      char chunk[64 * 1024];
      la_ssize_t n;
      while ((n = archive_read_data(a, chunk, sizeof chunk)) > 0) bytes.append(chunk, size_t(n));
      if (n < 0) {
        st = utils::Status::Error(ArchiveError(a));
        break;
      }
      if (st = savePic(bytes, name); !st.ok()) break;
      if (EndsWith(name, "_1.jpg")) {
        thumbnailSource = true;
        // Cuts the six characters of "_1.jpg": "p_1.jpg" becomes "p_thumbnail.jpg". The thumbnail
        // then goes through savePic like any other picture.
        const std::string thumbName = name.substr(0, name.size() - 6) + "_thumbnail.jpg";
        auto thumb = createThumbnail(bytes);
        if (!thumb.ok()) {
          st = thumb.status();
          break;
        }
        if (st = savePic(*thumb, thumbName); !st.ok()) break;
      }
    }
    archive_read_free(a);
    result->Send(st);
  });
  auto st = result->Recv();
  // The task writes to this object and to thumbnailSource through references, so it must have
  // ended before they are read or the function returns.
  reader.join();
  if (!st.has_value()) return utils::Status::Error("tar import ended without a result");
  if (!st->ok()) return *st;
  if (!thumbnailSource) return utils::Status::Error("no image for thumbnail.");
  // Store rows go in before picture rows, in a transaction of their own, so that a picture that
  // can be found already has a row for its hash.
  if (utils::Status s = spss.Insert(); !s.ok()) return s;
  return sps.Insert();
}

// A missing or blank id is the client's error (400); a failed lookup of the row answers 500.
void GetPicService(web::Context& c) {
  if (utils::Status s = c.ParseForm(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(400);
    return;
  }
  SrvPicture pic;
  pic.PicId = c.FormValue("id");
  if (utils::Blank(pic.PicId)) {
    utils::LogError("invlid image id.");
    c.Status(400);
    return;
  }
  if (utils::Status s = pic.Get(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(500);
    return;
  }
  ServePicture(c, pic);
}

void GetPicByNameService(web::Context& c) {
  if (utils::Status s = c.ParseForm(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(400);
    return;
  }
  const std::string name = c.FormValue("name");
  if (utils::Blank(name)) {
    utils::LogError("invlid image name.");
    c.Status(400);
    return;
  }
  SrvPictures list;
  if (utils::Status s = list.GetByPrefix(name); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(500);
    return;
  }
  if (list.Items.empty()) {
    c.Status(404);
    return;
  }
  // The list is ordered by name, so the first match is served: with "p_1.jpg" and "p_2.jpg" of
  // different content, the prefix "p" yields "p_1.jpg".
  ServePicture(c, list.Items.front());
}

}  // namespace picserver
