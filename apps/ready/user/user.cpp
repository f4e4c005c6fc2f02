/*
 * Answers logins from auth_user and brings that table up to date from the cloud. A login runs from
 * UserLoginService through User::Login, which loads the row, has CheckPassword compare the hashes
 * and then fetches or makes the token in Redis. A sync pass sends the local ids, decodes the reply
 * completely and applies it in one transaction. Two detached threads drive the passes: a timer
 * puts markers into g_signal and the loop takes them out. drivers::SQLDB and drivers::REDIS are
 * shared by the whole process and must be set first; without them calls return errors.
 */
#include "apps/ready/user/user.h"

#include <crypt.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/ready/user/tables.h"
#include "config/config.h"
#include "cons/cons.h"
#include "drivers/redis.h"
#include "utils/chan.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "utils/webpage.h"
#include "web/context.h"
#include "utils/jsonparse.h"

namespace user {

namespace {

// Turns a missing connection into an error the caller can pass on. The pointer stays owned by the
// global.
utils::Result<drivers::SqlDb*> DB() {
  if (drivers::SQLDB == nullptr) return utils::Status::Error("database is not set up");
  return drivers::SQLDB;
}

// The value of `key` in a JSON object, the key matched without regard to case.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact spelling wins: with {"ID":1,"id":2} the key "id" gives 2. Only without it does the
  // slower search run, which takes the first match in the object's sorted key order.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Equal length is also what keeps key[n] in range in the loop below.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n)
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    if (same) return &*i;
  }
  return nullptr;
}

// Copies one field into `out` if it is there. A missing or null field is no error and leaves `out`
// as it was, so the defaults of User and of the reply code stand.
template <class T>
utils::Status Read(const nlohmann::json& obj, std::string_view key, T& out) {
  const nlohmann::json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return utils::OkStatus();
  try {
    // Types are not converted: the string "5" or the number 5.0 is an error for an integer field.
    if constexpr (std::is_same_v<T, int64_t>) {
      if (!v->is_number_integer()) return utils::Status::Errorf("json: field {} is not an integer", key);
      out = v->get<int64_t>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return utils::Status::Errorf("json: field {} is not a boolean", key);
      out = v->get<bool>();
    } else {
      if (!v->is_string()) return utils::Status::Errorf("json: field {} is not a string", key);
      out = v->get<std::string>();
    }
  } catch (const std::exception& e) {
    return utils::Status::Errorf("json: field {}: {}", key, e.what());
  }
  return utils::OkStatus();
}

// All fields are read before the loop looks at the results, so with several bad fields the first
// in this list is reported. The token is not among them; it never comes from the cloud.
utils::Result<User> UserFromJsonValue(const nlohmann::json& j) {
  if (!j.is_object()) return utils::Status::Error("json: a user is not an object");
  User u;
  for (utils::Status s : {Read(j, "id", u.Id), Read(j, "name", u.Name), Read(j, "password", u.Password),
                          Read(j, "email", u.Email), Read(j, "phone", u.Phone),
                          Read(j, "createTime", u.CreateTime), Read(j, "description", u.Description),
                          Read(j, "needUpdatePassword", u.NeedUpdatePassword),
                          Read(j, "enabled", u.Enabled)}) {
    if (!s.ok()) return s;
  }
  return u;
}

struct SyncData {
  std::vector<User> Insert;
  std::vector<int64_t> Delete;
};

// The cloud's answer of "/sync/user": {"code", "msg", "data": {"insert": [...], "delete": [...]}}.
utils::Result<std::pair<int64_t, SyncData>> ParseSyncResp(const std::string& body) {
  nlohmann::json j = utils::ParseJson(body, false);
  if (j.is_discarded() || !j.is_object()) return utils::Status::Error("user sync: undecodable reply");
  // Stays 0 when the reply has no code, which Sync then refuses because it is not the success
  // code.
  int64_t code = 0;
  if (utils::Status s = Read(j, "code", code); !s.ok()) return s;
  SyncData d;
  const nlohmann::json* data = Field(j, "data");
  // Missing or null data leaves both lists empty. An error reply with "data": null therefore still
  // decodes, and Sync can report its code.
  if (data != nullptr && !data->is_null()) {
    if (!data->is_object()) return utils::Status::Error("json: data is not an object");
    if (const nlohmann::json* ins = Field(*data, "insert"); ins != nullptr && !ins->is_null()) {
      if (!ins->is_array()) return utils::Status::Error("json: insert is not a list");
      for (const auto& e : *ins) {
        // One bad entry fails the whole reply, and since decoding ends before the transaction
        // begins, no part of the list is applied.
        auto u = UserFromJsonValue(e);
        if (!u.ok()) return u.status();
        d.Insert.push_back(std::move(*u));
      }
    }
    if (const nlohmann::json* del = Field(*data, "delete"); del != nullptr && !del->is_null()) {
      if (!del->is_array()) return utils::Status::Error("json: delete is not a list");
      for (const auto& e : *del) {
        if (!e.is_number_integer()) return utils::Status::Error("json: a deleted id is not an integer");
        d.Delete.push_back(e.get<int64_t>());
      }
    }
  }
  return std::make_pair(code, std::move(d));
}

// True for the empty string too, where the search finds nothing either.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of the hash agreed. Only the length check ends early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The sync signal (capacity 1) and the pass counter; made at load and never released, so the
// loop and the timer never outlive them.
utils::Chan<utils::Unit>* g_signal = nullptr;
// Two flags, because the timer may be set up long before the loop starts, and each must be started
// only once.
std::once_flag g_timerOnce;
std::once_flag g_loopOnce;
// Atomic because the loop thread adds to it while other threads read it through SyncPasses.
std::atomic<uint64_t> g_passes{0};

}  // namespace

utils::Status RegisterTables(drivers::TableRegistry& reg) { return reg.Add<User>(); }

std::string TokenKey(int64_t id) { return "uid::" + std::to_string(id); }

// Hashes the typed password again with the stored hash as the setting: crypt_r takes scheme, cost
// and salt from its front, as in "$2b$04$" and the salt after it. The same password then gives the
// same text.
bool CheckPassword(const std::string& hash, const std::string& password) {
  // Only bcrypt hashes are stored; anything else (or a cut-off hash) never matches.
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) return false;
  // crypt() reads a C string: a password with a NUL in it would be compared by its prefix.
  if (password.find('\0') != std::string::npos) return false;
  // crypt_data is tens of kilobytes, so it goes on the heap, and make_unique zeroes it as crypt_r
  // needs before its first use. Each call has its own, which lets logins run side by side.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // libcrypt may report failure by a text starting with "*" instead of a null pointer.
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

utils::Result<User> UserFromJson(const std::string& text) {
  nlohmann::json j = utils::ParseJson(text, false);
  if (j.is_discarded()) return utils::Status::Error("json: undecodable user");
  return UserFromJsonValue(j);
}

utils::Result<std::vector<int64_t>> User::GetIds() {
  auto db = DB();
  if (!db.ok()) return db.status();
  std::vector<int64_t> ids;
  if (utils::Status s = (*db)->SelectColumn(ids, "select id from auth_user"); !s.ok()) return s;
  return ids;
}

// Works on the record itself: the row overwrites the e-mail address and typed password given by
// the caller, and what must not be sent is emptied afterwards.
utils::Result<bool> User::Login() {
  auto db = DB();
  if (!db.ok()) return db.status();
  // Has to be copied before the select, which fills Password from the row; otherwise the hash
  // would be compared with itself.
  const std::string typed = Password;
  // Replaces the typed password by the stored hash.
  if (utils::Status s = (*db)->SelectOne(*this, "select * from auth_user where email = ? ", Email); !s.ok())
    return s;
  const bool match = CheckPassword(Password, typed);
  if (!match) {
    // The other fields still hold the row here, so a caller must not send the record after false.
    Password.clear();
    return false;
  }
  // Emptied fields vanish from the answer because JsonFields leaves empty values out; the flag set
  // to false below goes the same way.
  Password.clear();
  Email.clear();
  CreateTime.clear();
  Description.clear();
  Enabled = false;

  if (drivers::REDIS == nullptr) return utils::Status::Error("redis is not set up");
  const std::string key = TokenKey(Id);
  auto held = drivers::REDIS->Get(key);
  // A failed read ends the login. Going on as if there were no token would replace one that is
  // still in use.
  if (!held.ok()) return held.status();
  if (!held->empty()) {
    // Nothing is saved on this path, so the lifetime keeps running from the first login: after 29
    // days the same token has one day left.
    Token = *held;
  } else {
    Token = utils::GenUUID();
    // A failed store leaves this login with a token that the next login does not find.
    if (utils::Status s = drivers::REDIS->Save(key, Token, kTokenLifetimeSeconds); !s.ok())
      utils::LogWarn("login token of user {} not stored: {}", Id, s.message());
  }
  return true;
}

// The ids, the request and the decoding come before Begin, so no transaction is open during the
// wait for the cloud and a bad reply leaves the table untouched.
utils::Status User::Sync() {
  auto ids = GetIds();
  if (!ids.ok()) return ids.status();

  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.AuthServer + std::string(cons::API.USER_SYNC);
  wp.Method = "POST";
  wp.BodyType = "application/json";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.SetHeader("Content-Type", "application/json");
  wp.Body = std::make_shared<utils::StringReader>(utils::JsonEncode(*ids));
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode > 299) return utils::Status::Errorf("user sync failed, response status: {}", wp.StatusCode);

  auto resp = ParseSyncResp(wp.RespBody);
  if (!resp.ok()) return resp.status();
  // The HTTP status alone is not enough: the cloud can answer 200 with an error code in the body.
  if (resp->first != cons::STATUS_OK) return utils::Status::Errorf("user sync failed, response code: {}", resp->first);

  auto db = DB();
  if (!db.ok()) return db.status();
  auto tx = (*db)->Begin();
  if (!tx.ok()) return tx.status();
  // An id that already has a row makes the insert fail, and the rollback also removes the users
  // inserted before it in this pass.
  for (User& u : resp->second.Insert) {
    if (utils::Status s = (*tx)->Insert(u); !s.ok()) {
      (void)(*tx)->Rollback();
      return s;
    }
  }
  for (int64_t id : resp->second.Delete) {
    User u;
    // The delete needs only the key, so the rest of the record stays at its defaults.
    u.Id = id;
    if (auto n = (*tx)->Delete(u); !n.ok()) {
      (void)(*tx)->Rollback();
      return n.status();
    }
  }
  if (utils::Status s = (*tx)->Commit(); !s.ok()) {
    (void)(*tx)->Rollback();
    return s;
  }
  return utils::OkStatus();
}

void InitUserSyncTimer() {
  std::call_once(g_timerOnce, [] {
    // Created before the thread that uses it. With room for one marker, Send blocks while the loop
    // is behind, so a long pass leaves at most one marker stored instead of a pile of overdue
    // ones.
    g_signal = new utils::Chan<utils::Unit>(1);
    std::thread([] {
      for (;;) {
        g_signal->Send(utils::Unit{});  // waits while the place is taken
        std::this_thread::sleep_for(kSyncPeriod);
      }
    }).detach();
  });
}

// The status only says that the loop was started; failures of a pass go to the log. Setting up the
// timer first guarantees that g_signal exists when the loop reaches Recv.
utils::Status SyncUser() {
  InitUserSyncTimer();  // normally done at load already
  std::call_once(g_loopOnce, [] {
    std::thread([] {
      utils::LogInfo("execute method[SyncUser].");
      for (;;) {
        // The pass comes before the wait, so the first needs no marker. The timer's first marker
        // then brings the second pass at once, and from there on the loop waits out the period. A
        // failed pass is not repeated before the next marker.
        User u;
        if (utils::Status s = u.Sync(); !s.ok()) utils::LogError("{}", s.message());
        g_passes.fetch_add(1);
        g_signal->Recv();
      }
    }).detach();
  });
  return utils::OkStatus();
}

uint64_t SyncPasses() { return g_passes.load(); }

void UserLoginService(web::Context& c) {
  (void)c.ParseForm();  // its failures are not examined: the values are simply absent
  const std::string email = c.FormValue("email");
  // Blank only decides on refusal; the value goes on untrimmed, so spaces around an address or a
  // password count in the comparison.
  if (Blank(email)) {
    utils::LogError("param: 'email' can not be empty.");
    c.Status(400);
    return;
  }
  const std::string password = c.FormValue("password");
  if (Blank(password)) {
    utils::LogError("param: 'password' can not be empty.");
    c.Status(400);
    return;
  }
  User u;
  u.Email = email;
  u.Password = password;
  auto ok = u.Login();
  // An address without a row ends here with 500, since the select reports it as an error; a wrong
  // password gives 401 below.
  if (!ok.ok()) {
    utils::LogError("login error,{}", ok.message());
    c.Status(500);
    return;
  }
  if (!*ok) {
    c.Status(401);
    return;
  }
  // Login has already emptied the hash and the other withheld fields, so the record can be written
  // as it is, with its token.
  cons::WriteJsonData(c, cons::STATUS_OK, u);
}

}  // namespace user
