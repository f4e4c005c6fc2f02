/*
 * Keeps the journal entries in biz_file_journal and exchanges them with the cloud. New derives an
 * entry's fields from a name and a folder path, and Insert then writes it under the rule of one
 * entry per path. Folders hold no links to their contents: a folder is a path prefix, so listing,
 * renaming and folder deletion match rows through PrefixPattern. Content hangs on FileHash, under
 * which CommitFileMeta records the block list and the metadata.
 */
#include "filesystem/meta/journal.h"

#include <ctime>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/block/keylock.h"
#include "filesystem/meta/cloudsync.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/filetype.h"
#include "filesystem/meta/jsonread.h"
#include "utils/json.h"
#include "utils/strings.h"
#include "utils/uuid.h"
#include "utils/webpage.h"

namespace meta {

namespace {

// A function-local static is built once, on first use, even when threads race for it. Inserts in
// this process share it; other processes are held back by the table's unique key alone.
block::KeyedMutex& PathLocks() {
  static block::KeyedMutex m;
  return m;
}

int64_t Now() { return int64_t(std::time(nullptr)); }

using utils::QueryEscape;

using detail::CloudPost;

// Insert gives this text both from its own check and from a refused duplicate key, so callers see
// one message whichever caught the clash.
constexpr std::string_view kNameExists = "StorageFile name exists.";

}  // namespace

std::string PrefixPattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    // The escape character must be escaped too, or a "!" in a path would change the meaning of
    // what follows it. An empty `s` ends as "%", which matches every path; Delete and RenameDir
    // therefore refuse an empty path before calling this.
    if (c == '!' || c == '%' || c == '_') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

BizFileJournal& BizFileJournal::New(const std::string& fileName, const std::string& fileHash,
                                    const std::string& ownerId, std::string path) {
  // The closing slash is added first, so an empty path is already "/" when front() is read on the
  // next line.
  if (path.empty() || path.back() != '/') path.push_back('/');
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Folder depth: the parts between the outer slashes ("/" has one, "/root/lecture/" two).
  size_t b = path.find_first_not_of('/');
  int64_t depth = 1;
  if (b != std::string::npos) {
    size_t e = path.find_last_not_of('/');
    std::string_view rest = std::string_view(path).substr(b, e - b + 1);
    // Each inner slash adds a level to the one already counted: "root/lecture" has one slash and
    // gives 2. Doubled inner slashes are not merged, so each counts.
    for (char c : rest)
      if (c == '/') ++depth;
  }
  const bool counts = !block::TrimSpace(fileName).empty();
  // A file lies one level below its folder: "talk.MP4" under "/root/lecture/" gets 2 + 1 = 3,
  // while the folder itself has 2.
  PathDepth = depth + (counts ? 1 : 0);
  IsDirectory = !counts;
  FileId = utils::GenUUID();
  FileName = fileName;
  OwnerId = ownerId;
  FileHash = fileHash;
  FilePath = path + fileName;
  CreateTime = LastModifyTime = Now();
  size_t sep = fileName.find_last_of("/\\");
  size_t from = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = fileName.rfind('.');
  // A dot counts only after the last separator: in "dir.v2\notes" the dot is at 3 and the name
  // part starts at 7, so there is no extension. A name such as ".profile" is all extension, as its
  // dot is at 0.
  FileExtension = (dot != std::string::npos && dot >= from) ? fileName.substr(dot) : std::string();
  FileCategory = IFileType.getCategory(FileExtension);
  // Inside this struct FileType means the string member and hides the class of that name, so the
  // lookup goes through the instance IFileType.
  FileType = IFileType.getFileType(FileExtension);
  return *this;
}

utils::Status BizFileJournal::Insert() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // One check-then-insert per path at a time here; the unique path key refuses the rest.
  auto guard = PathLocks().Lock(FilePath);
  // This read runs under the path's lock, so two threads here cannot both find the path free.
  std::vector<std::string> ids;
  if (utils::Status s = (*db)->SelectColumn(ids, "select fileId from biz_file_journal where filePath = ?", FilePath);
      !s.ok())
    return s;
  if (!ids.empty()) return utils::Status::Error(std::string(kNameExists));
  utils::Status st = (*db)->Insert(*this);
  if (drivers::IsDuplicateEntry(st)) {
    // The key of a path taken meanwhile, or a fileId used twice: only the path is a name.
    auto again = (*db)->SelectStr("select count(*) from biz_file_journal where filePath = ?", FilePath);
    // A failed recount is reported as a taken name. A count of "0" means that the clash was on
    // fileId, and the database's own error is returned below.
    if (!again.ok() || *again != "0") return utils::Status::Error(std::string(kNameExists));
  }
  return st;
}

utils::Status BizFileJournal::Get() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // On success the row overwrites this object's fields, so FileId is the one field that must be
  // set beforehand.
  return (*db)->SelectOne(*this, "select * from biz_file_journal where fileId = ?", FileId);
}

utils::Status BizFileJournal::GetByFileName() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // Names repeat across folders, and a name with several rows fails instead of giving one of them.
  return (*db)->SelectOne(*this, "select * from biz_file_journal where fileName = ?", FileName);
}

utils::Status BizFileJournal::Delete() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // The choice rests on this object's flag, not on the stored row, so an object holding just a
  // FileId is deleted as a file.
  if (IsDirectory) {
    // An empty path would name every entry of the journal.
    if (FilePath.empty()) return utils::Status::Error("folder path can not be empty.");
    // "%" also matches nothing, so the folder's own row goes along with its contents. The path
    // needs its closing slash: "/a" would take "/ab/" as well. Unlike the file branch, finding no
    // row counts as success here.
    auto n = (*db)->Exec("delete from biz_file_journal where fileId = ? or filePath like ? escape '!'", FileId,
                         PrefixPattern(FilePath));
    return n.status();
  }
  auto n = (*db)->Delete(*this);
  if (!n.ok()) return n.status();
  if (*n == 0) return utils::Status::Error("Nothing Deleted.");
  return utils::OkStatus();
}

std::string BizFileJournal::ToJson() const { return utils::JsonEncode(*this, false, false, true); }

utils::Status BizFileJournal::Commit2Cloud() {
  utils::WebPage wp = CloudPost(cons::API.JOURNAL_COMMIT, ToJson());
  // DoRequest reports failures of the exchange itself; the HTTP status and the code inside the
  // answer are judged by CheckErrPro, which puts the given name into its message.
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  return wp.CheckErrPro("Commit2Cloud");
}

utils::Status BizFileJournal::CommitFileMeta(const std::vector<std::string>& blockHashes, int64_t size) {
  block::FileBlocks list;
  list.FileHash = FileHash;
  for (size_t i = 0; i < blockHashes.size(); ++i) list.Add(int64_t(i), blockHashes[i]);
  // The block list is saved before the metadata, so a failure here leaves no metadata row for a
  // file whose blocks were not recorded. The two steps share no transaction; after a failure in
  // between, the same call can be repeated.
  if (utils::Status s = list.Save(); !s.ok()) return s;
  OssFileMeta m;
  m.FileHash = FileHash;
  m.FileSize = size;
  m.CreateTime = Now();
  m.BlockCount = int64_t(blockHashes.size());
  // ContentType and CreatorId stay empty. If the hash already has a row, this changes nothing and
  // the new size is ignored.
  return m.Insert();
}

utils::Result<std::vector<std::string>> BizFileJournal::GetBlockHashesFromBlockMeta(
    const std::vector<std::string>& hashArray) {
  std::vector<std::string> out;
  // An empty list would produce "in ()", which is not valid SQL.
  if (hashArray.empty()) return out;
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // Just the question marks are joined into the statement; the hashes are bound as values, so a
  // quote inside one cannot alter the query.
  utils::Status s = (*db)->SelectColumn(
      out, "select blockHash from oss_block_meta where blockHash in (" + drivers::Placeholders(hashArray.size()) + ")",
      hashArray);
  if (!s.ok()) return s;
  return out;
}

// A folder made by New does not pass, because its name is blank. A FileHash is required as well.
bool BizFileJournal::Validate() const {
  using block::TrimSpace;
  return !TrimSpace(FileId).empty() && !TrimSpace(FileName).empty() && !TrimSpace(FilePath).empty() &&
         !TrimSpace(OwnerId).empty() && !TrimSpace(FileCategory).empty() && !TrimSpace(FileType).empty() &&
         !TrimSpace(FileHash).empty() && PathDepth > 0 && CreateTime != 0 && LastModifyTime != 0;
}

utils::Result<std::vector<BizFileJournal>> BizFileJournal::ListByDir(const std::string& path) {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  std::vector<BizFileJournal> out;
  // The depth comes from this object, not from `path`, so the caller must set it to the level
  // wanted. Depth 2 under "/a/" gives the file "/a/x" and the folder "/a/b/", but not "/a/b/y".
  utils::Status s = (*db)->Select(out, "select * from biz_file_journal where filePath like ? escape '!' and pathDepth = ?",
                                  PrefixPattern(path), PathDepth);
  if (!s.ok()) return s;
  return out;
}

utils::Result<int64_t> BizFileJournal::RenameDir(const std::string& pathFrom, const std::string& pathTo) {
  // An empty beginning is found in every path: it would move the whole journal.
  if (pathFrom.empty()) return utils::Status::Error("path can not be empty.");
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // SQL's substring counts from 1, so the kept tail starts one past the prefix: "/d_1/deep/3.txt"
  // with the 5-character "/d_1/" keeps "deep/3.txt" from 6. char_length counts characters rather
  // than bytes, which keeps the cut right for non-ASCII paths.
  return (*db)->Exec(
      "update biz_file_journal set filePath = concat(?, substring(filePath, char_length(?) + 1)) "
      "where filePath like ? escape '!'",
      pathTo, pathFrom, PrefixPattern(pathFrom));
}

utils::Result<std::vector<std::string>> BizFileJournal::QueryIds() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  std::vector<std::string> ids;
  if (utils::Status s = (*db)->SelectColumn(ids, "select fileId from biz_file_journal"); !s.ok()) return s;
  return ids;
}

utils::Result<std::vector<std::string>> BizFileJournal::Diff(const std::vector<std::string>& fileHashes) {
  std::vector<std::string> out;
  if (fileHashes.empty()) return out;
  auto db = block::DB();
  if (!db.ok()) return db.status();
  std::vector<std::string> have;
  utils::Status s = (*db)->SelectColumn(
      have, "select fileHash from biz_file_journal where fileHash in (" + drivers::Placeholders(fileHashes.size()) + ")",
      fileHashes);
  if (!s.ok()) return s;
  // Several entries may share one content hash, and the set folds them together. The loop runs
  // over the input rather than the set, which keeps the caller's order and repeats.
  std::set<std::string> known(have.begin(), have.end());
  for (const auto& h : fileHashes)
    if (!known.count(h)) out.push_back(h);
  return out;
}

utils::Result<std::vector<std::string>> BizFileJournal::GetBlockHashesByFileHash() {
  block::FileBlocks list;
  list.FileHash = FileHash;
  return list.GetByFileHash();
}

utils::Result<std::vector<std::string>> BizFileJournal::GetBlockHashesFromCloud() {
  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + std::string(cons::API.META_FILEBLOCKS) + "?fileId=" +
           QueryEscape(FileId);
  wp.Method = "GET";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode > 299)
    return utils::Status::Errorf("get block hashes from cloud failed. status: {}.", wp.StatusCode);
  auto env = cons::ParseResponse(wp.RespBody);
  if (!env.ok()) return env.status();
  if (env->Code != cons::STATUS_OK)
    return utils::Status::Errorf("get block hashes from cloud failed. status: {}. msg: {}", env->Code, env->Message);
  // A successful answer without data arrives as null and is refused here too, so "no blocks" has
  // to be sent as an empty array.
  if (!env->Data.is_array())
    return utils::Status::Errorf("Response.Data(type {}) assert to []interface{{}} failed.",
                                 jsonread::GoTypeName(env->Data));
  auto local = GetBlockHashesByFileHash();
  if (!local.ok()) return local.status();
  std::set<std::string> skip(local->begin(), local->end());
  std::vector<std::string> out;
  for (const auto& v : env->Data) {
    if (!v.is_string())
      return utils::Status::Errorf("Response.Data element (type {}) assert to string failed.", jsonread::GoTypeName(v));
    std::string h = v.get<std::string>();
    // The set starts with the local hashes and grows with each hash taken, so one test drops both
    // kinds: local b1, b2 and cloud b1, b3, b3 give just b3.
    if (skip.insert(h).second) out.push_back(std::move(h));
  }
  return out;
}

utils::Result<BizFileJournal> BizFileJournalFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return utils::Status::Errorf("json: cannot unmarshal {} into a journal entry", j.type_name());
  BizFileJournal e;
  // The list is built in full before the loop looks at it, so every field is read and the first
  // error in this order is returned. Absent or null keys keep their defaults; completeness is a
  // matter for Validate.
  for (utils::Status s :
       {jsonread::Text(j, "fileId", e.FileId), jsonread::Text(j, "fileName", e.FileName),
        jsonread::Text(j, "filePath", e.FilePath), jsonread::Int(j, "pathDepth", e.PathDepth),
        jsonread::Bool(j, "isDirectory", e.IsDirectory), jsonread::Text(j, "ownerId", e.OwnerId),
        jsonread::Text(j, "fileExtension", e.FileExtension), jsonread::Text(j, "fileCategory", e.FileCategory),
        jsonread::Text(j, "fileType", e.FileType), jsonread::Text(j, "fileHash", e.FileHash),
        jsonread::Int(j, "createTime", e.CreateTime), jsonread::Int(j, "lastModifyTime", e.LastModifyTime)})
    if (!s.ok()) return s;
  return e;
}

utils::Status BizFileJournal::Sync() {
  auto ids = QueryIds();
  if (!ids.ok()) return ids.status();
  // The entry's own fields play no part. The lambda tells the shared helper which field holds the
  // id, as it is FileId here and Id for tags.
  return detail::SyncIdsWithCloud<BizFileJournal>(
      cons::API.JOURNAL_FILE_SYNC, *ids, "journal sync", "[]BizFileJournal", BizFileJournalFromJson,
      [](BizFileJournal& e, const std::string& id) { e.FileId = id; });
}

}  // namespace meta
