#include "filesystem/file_model.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "cons/cons.h"
#include "drivers/sqldb.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/strings.h"
#include "utils/webpage.h"
#include "utils/jsonparse.h"

namespace filesystem {

namespace {

// Turns an unset global database into an error status, so that callers return it instead of
// dereferencing null.
utils::Result<drivers::SqlDb*> Db() {
  if (drivers::SQLDB == nullptr) return utils::Status::Error("database not initialised");
  return drivers::SQLDB;
}

// A POST to the meta server with the cloud token; `contentType` empty sends none.
utils::Status PostMeta(utils::WebPage& wp, std::string_view path, std::string body,
                       std::string contentType) {
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + std::string(path);
  wp.Method = "POST";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.BodyType = std::move(contentType);
  wp.Body = std::make_shared<utils::StringReader>(std::move(body));
  utils::Status st = wp.DoRequest();
  if (st.ok()) MetaServerWatch().Answered();
  else MetaServerWatch().Unanswered(st);
  return st;
}

// With emptyAsNull an empty list becomes the JSON text null, the form used by the discovery
// request; the detail request passes false and leaves an empty list to the ordinary encoder.
std::string HashListJson(const std::vector<std::string>& hashes, bool emptyAsNull) {
  if (hashes.empty() && emptyAsNull) return "null";
  return utils::JsonEncode(hashes, false, false, true);
}

std::string_view Trim(std::string_view s) { return block::TrimSpace(s); }

}  // namespace

utils::PeerWatch& MetaServerWatch() {
  static utils::PeerWatch watch("cloud meta server");
  return watch;
}

std::string FileModel::toJson() const { return utils::JsonEncode(*this, false, false, true); }

utils::Result<std::optional<std::vector<std::string>>> FileModel::commit() const {
  utils::WebPage wp;
  if (auto st = PostMeta(wp, cons::API.FILE_META_COMMIT, toJson(), "application/json"); !st.ok()) {
    return st;
  }
  if (wp.StatusCode > 299) {
    return utils::Status::Errorf("commit file meta failed,status: {},msg: {}", wp.StatusCode,
                                 wp.RespBody);
  }
  auto resp = cons::ParseResponse(wp.RespBody);
  if (!resp.ok()) return resp.status();
  // Stays without a value when "data" is null, while an empty array gives a present but empty
  // list; the caller can tell the two apart.
  std::optional<std::vector<std::string>> missing;
  // "data" is decoded before the code is examined, so a wrongly typed list fails the commit even
  // when the code is STATUS_OK.
  const nlohmann::json& data = resp->Data;
  if (!data.is_null()) {
    if (!data.is_array()) {
      return utils::Status::Errorf("decode commit reply: \"data\" is {}, not a list of texts",
                                   data.type_name());
    }
    std::vector<std::string> list;
    for (const auto& e : data) {
      if (!e.is_string()) {
        return utils::Status::Errorf("decode commit reply: a \"data\" entry is {}, not a text",
                                     e.type_name());
      }
      list.push_back(e.get<std::string>());
    }
    missing = std::move(list);
  }
  if (resp->Code == cons::STATUS_MISSING_BLOCKS) return missing;
  // Acceptance is reported as "no list", even if the reply carried one.
  if (resp->Code == cons::STATUS_OK) return std::optional<std::vector<std::string>>();
  return utils::Status::Errorf("commit file meta failed,status: {}, msg: {}", resp->Code,
                               wp.RespBody);
}

utils::Result<int64_t> FsMgr::CheckFileMeta(const std::string& fileHash) const {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)->SelectInt("select count(*) from oss_file_meta where fileHash = ?", fileHash);
}

// Texts are trimmed first, so a creator id of two spaces counts as missing. The numbers must be
// above zero, which also refuses a file of size 0.
bool FileModel::ValidateFileMeta() const {
  if (!FileMeta) return false;
  const OssFileMeta& m = *FileMeta;
  return !Trim(m.FileHash).empty() && !Trim(m.ContentType).empty() && !Trim(m.CreatorId).empty() &&
         m.FileSize > 0 && m.BlockCount > 0 && m.CreateTime > 0;
}

// FileMeta must not be null here; InsertIntoFileMeta ensures that by running ValidateFileMeta
// first, which rejects a null pointer.
utils::Status FileModel::insertFileMeta() {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*FileMeta);
}

utils::Status FileModel::InsertIntoFileMeta() {
  const std::string hash = FileMeta ? FileMeta->FileHash : FileHash;
  // A failed count is an answer we do not have: inserting on it could write a second row.
  auto count = FsMgr{}.CheckFileMeta(hash);
  if (!count.ok()) return count.status();
  // The existing row is looked for before validation, so a file already recorded succeeds even
  // when this model's metadata is incomplete.
  if (*count >= 1) {
    utils::LogInfo("insert oss_file_meta:fileHash [{}] exist in db,ingore it", hash);
    return utils::OkStatus();
  }
  if (!ValidateFileMeta()) {
    return utils::Status::Errorf("validate journal meta failed {}",
                                 FileMeta ? FileMeta->Text() : std::string("<nil>"));
  }
  utils::Status st = insertFileMeta();
  if (!st.ok() && drivers::IsDuplicateEntry(st)) {
    // Another writer recorded the same file between the count and the insert.
    utils::LogInfo("insert oss_file_meta:fileHash [{}] exist in db,ingore it", hash);
    return utils::OkStatus();
  }
  return st;
}

utils::Result<std::vector<std::string>> FileModel::GetFileMeta() const {
  auto db = Db();
  if (!db.ok()) return db.status();
  std::vector<std::string> out;
  if (auto st = (*db)->SelectColumn(out, "select fileHash from oss_file_meta"); !st.ok()) return st;
  return out;
}

// The download report worker calls this before and after marking a block and adds the difference
// to FinishedCount. If a block fills three positions and the count goes from 4 to 7, that one
// report adds 3.
int64_t FileModel::MarkedPositions() const {
  if (!Blocks) return 0;
  int64_t n = 0;
  for (const auto& b : Blocks->BlockList) {
    if (b && b->UploadStatus) ++n;
  }
  return n;
}

utils::Result<FileModelPtr> NewFileModel(const std::string& fileHash, bool compression) {
  auto m = std::make_shared<OssFileMeta>();
  // Get selects by this field, so it must be set before the call.
  m->FileHash = fileHash;
  if (auto st = m->Get(); !st.ok()) return st;
  auto fm = std::make_shared<FileModel>();
  fm->FileHash = fileHash;
  fm->FileMeta = m;
  // Taken from the metadata row, not from the block list loaded below; models made for download
  // take the list's size instead.
  fm->BlocksCount = m->BlockCount;
  fm->Done = std::make_shared<utils::Chan<int>>(1);
  fm->Compression = compression;
  auto blocks = std::make_shared<block::FileBlocks>();
  blocks->FileHash = fileHash;
  if (auto st = blocks->GetBlocksMeta(); !st.ok()) return st;
  fm->Blocks = blocks;
  fm->BlockHashes.reserve(blocks->BlockList.size());
  for (const auto& b : blocks->BlockList) fm->BlockHashes.push_back(b->BlockHash);
  return fm;
}

std::optional<FileModelDetailResp> ParseFileModelDetailResp(const std::string& body) {
  nlohmann::json j;
  try {
    j = utils::ParseJson(body);
  } catch (...) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  FileModelDetailResp r;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    int64_t code = 0;
    if (!utils::JsonInt64(*it, code) || code < INT32_MIN || code > INT32_MAX) return std::nullopt;
    r.Code = static_cast<int>(code);
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.Msg = it->get<std::string>();
  }
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return r;
  if (!data->is_object()) return std::nullopt;
  if (auto fm = data->find("fileMeta"); fm != data->end() && !fm->is_null()) {
    if (!fm->is_array()) return std::nullopt;
    for (const auto& e : *fm) {
      auto m = meta::OssFileMetaFromJson(e);
      if (!m.ok()) return std::nullopt;
      r.FileMeta.push_back(std::move(m.value()));
    }
  }
  if (auto fb = data->find("fileBlock"); fb != data->end() && !fb->is_null()) {
    if (!fb->is_array()) return std::nullopt;
    for (const auto& e : *fb) {
      if (!e.is_object()) return std::nullopt;
      auto fh = e.find("fileHash"), bh = e.find("blockHash"), bi = e.find("blockIndex");
      if (fh == e.end() || !fh->is_string() || bh == e.end() || !bh->is_string() ||
          bi == e.end() || !bi->is_number()) {
        return std::nullopt;
      }
      r.FileBlock.push_back(
          FileBlockDetail{fh->get<std::string>(), bh->get<std::string>(), bi->get<double>()});
    }
  }
  return r;
}

utils::Status FileModels::InitFileMetaDownloader(const std::vector<std::string>& localHashes) {
  utils::WebPage wp;
  if (auto st = PostMeta(wp, cons::API.JOURNAL_FILE_META_SYNC, HashListJson(localHashes, true), "");
      !st.ok()) {
    return st;
  }
  if (wp.StatusCode > 299) return utils::Status::Errorf("Download block failed,status: {}", wp.StatusCode);
  std::vector<std::string> named;
  bool ok = false;
  try {
    nlohmann::json j = utils::ParseJson(wp.RespBody);
    if (j.is_object()) {
      auto d = j.find("data");
      if (d != j.end() && d->is_array()) {
        ok = true;
        for (const auto& e : *d) {
          if (!e.is_string()) {
            ok = false;
            break;
          }
          named.push_back(e.get<std::string>());
        }
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) return utils::Status::Errorf("assert json to type []string failed,{}", wp.RespBody);
  for (const auto& h : named) {
    auto fm = std::make_shared<FileModel>();
    fm->FileHash = h;
    fm->FileMeta = std::make_shared<OssFileMeta>();
    fm->Blocks = std::make_shared<block::FileBlocks>();
    fm->Blocks->FileHash = h;
    Models.push_back(std::move(fm));
  }
  // The details are asked for the files the cloud named: those are the models to fill.
  return batchSyncFileMeta(named);
}

utils::Status FileModels::batchSyncFileMeta(const std::vector<std::string>& fileHashes) {
  utils::WebPage wp;
  if (auto st = PostMeta(wp, cons::API.JOURNAL_DETAIL_SYNC, HashListJson(fileHashes, false), "");
      !st.ok()) {
    return st;
  }
  if (wp.StatusCode > 299) return utils::Status::Errorf("Download block failed,status: {}", wp.StatusCode);
  auto resp = ParseFileModelDetailResp(wp.RespBody);
  if (!resp) return utils::Status::Errorf("resp {} can not assert to FileModelDetailResp", wp.RespBody);
  // Block entries are applied only when the reply also holds at least one metadata record.
  if (!resp->FileMeta.empty()) {
    for (const auto& m : resp->FileMeta) {
      for (auto& fm : Models) {
        // Each matching model gets its own copy of the record, replacing the empty one it was
        // created with.
        if (fm->FileHash == m.FileHash) fm->FileMeta = std::make_shared<OssFileMeta>(m);
      }
    }
    for (const auto& b : resp->FileBlock) {
      for (auto& fm : Models) {
        if (fm->Blocks && fm->Blocks->FileHash == b.FileHash) {
          // The index arrives as a JSON number held in a double and is cut toward zero, so 3.0
          // becomes position 3 and 2.7 becomes 2.
          fm->Blocks->Add(static_cast<int64_t>(std::trunc(b.BlockIndex)), b.BlockHash);
        }
      }
    }
  }
  // Runs over the whole list, including models that were there before this call. A file for which
  // no blocks arrived ends with 0, and DownloadMgr::AddFile refuses a model with an empty block
  // list.
  for (auto& fm : Models) {
    fm->BlocksCount = fm->Blocks ? static_cast<int64_t>(fm->Blocks->BlockList.size()) : 0;
  }
  return utils::OkStatus();
}

}  // namespace filesystem
