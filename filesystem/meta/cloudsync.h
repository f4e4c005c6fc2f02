// Calls to the cloud's meta server shared by the journal and the tags: a JSON POST carrying
// the "xtoken" header, and the id-list sync (send every local id, apply the cloud's
// "insert" and "delete" lists in one transaction).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/jsonread.h"
#include "utils/json.h"
#include "utils/status.h"
#include "utils/webpage.h"

namespace meta::detail {

// A POST of `body` (JSON) to the meta server's `path`, ready for DoRequest.
utils::WebPage CloudPost(std::string_view path, std::string body);

// Sends `localIds` to `path` and applies the answer: every record of "insert" (read with
// `fromJson`, a Result<T>(const nlohmann::json&)) is inserted, every id of "delete" removed
// (`setKey(record, id)` fills the key of an empty record). Messages start with `what`
// ("journal sync"); `listType` names the insert list in type errors ("[]BizFileJournal").
template <class T, class FromJson, class SetKey>
utils::Status SyncIdsWithCloud(std::string_view path, const std::vector<std::string>& localIds,
                               std::string_view what, std::string_view listType, FromJson fromJson,
                               SetKey setKey) {
  utils::WebPage wp = CloudPost(path, utils::JsonEncode(localIds, false, false, true));
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode > 299) return utils::Status::Errorf("{} failed, cloud return status: {}", what, wp.StatusCode);
  auto env = cons::ParseResponse(wp.RespBody);
  if (!env.ok()) return env.status();
  if (env->Code != cons::STATUS_OK)
    return utils::Status::Errorf("{} failed, cloud return data status: {}", what, env->Code);
  std::vector<T> inserts;
  std::vector<std::string> deletes;
  const nlohmann::json& data = env->Data;
  if (const auto* ins = jsonread::Find(data, "insert"); ins && !ins->is_null()) {
    if (!ins->is_array()) return jsonread::TypeError("insert", *ins, listType);
    for (const auto& e : *ins) {
      utils::Result<T> r = fromJson(e);
      if (!r.ok()) return r.status();
      inserts.push_back(std::move(*r));
    }
  }
  if (const auto* del = jsonread::Find(data, "delete"); del && !del->is_null()) {
    if (!del->is_array()) return jsonread::TypeError("delete", *del, "[]string");
    for (const auto& e : *del) {
      if (!e.is_string()) return jsonread::TypeError("delete", e, "string");
      deletes.push_back(e.get<std::string>());
    }
  }
  auto db = block::DB();
  if (!db.ok()) return db.status();
  auto tx = (*db)->Begin();
  if (!tx.ok()) return tx.status();
  for (T& e : inserts)
    if (utils::Status s = (*tx)->Insert(e); !s.ok()) return s;
  for (const std::string& id : deletes) {
    T e;
    setKey(e, id);
    if (auto n = (*tx)->Delete(e); !n.ok()) return n.status();
  }
  if (utils::Status st = (*tx)->Commit(); !st.ok()) {
    (void)(*tx)->Rollback();
    return st;
  }
  return utils::OkStatus();
}

}  // namespace meta::detail
