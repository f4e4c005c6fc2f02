// The users of the organisation, mirrored from the cloud's authentication server into
// auth_user, and their login with e-mail address and password. A successful login hands out
// a token that Redis keeps for 30 days; the server itself never checks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace web {
class Context;
}

namespace user {

// Lifetime of a login token in Redis (30 days), set when the token is made.
inline constexpr int64_t kTokenLifetimeSeconds = 2592000;
// Period of the user sync after its two passes at start.
inline constexpr std::chrono::seconds kSyncPeriod{86400};

// One row of auth_user and the login answer.
struct User {
  static constexpr std::string_view kTableName = "auth_user";

  int64_t Id = 0;
  std::string Name;
  std::string Password;  // the bcrypt hash (the typed password before Login)
  std::string Email;
  std::string Phone;
  std::string CreateTime;
  std::string Description;
  bool NeedUpdatePassword = false;
  bool Enabled = false;
  std::string Token;  // not stored

  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kKey);
    c("name", Name);
    c("password", Password, drivers::kSecret);
    c("email", Email);
    c("phone", Phone);
    c("createTime", CreateTime);
    c("description", Description);
    c("needUpdatePassword", NeedUpdatePassword);
    c("enabled", Enabled);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("id", Id);
    f.OmitEmpty("name", Name);
    f.OmitEmpty("password", Password);
    f.OmitEmpty("email", Email);
    f.OmitEmpty("phone", Phone);
    f.OmitEmpty("createTime", CreateTime);
    f.OmitEmpty("description", Description);
    f.OmitEmpty("needUpdatePassword", NeedUpdatePassword);
    f.OmitEmpty("enabled", Enabled);
    f("token", Token);
  }

  // Every local user id ("select id from auth_user").
  utils::Result<std::vector<int64_t>> GetIds();
  // Called on a record holding Email and the typed Password. True: the record holds the user
  // (without password, e-mail, creation time, description and enabled flag) and its Token.
  // False without error: the password does not match the stored hash, or the user is not
  // enabled (no token is made then).
  utils::Result<bool> Login();
  // One user sync with the cloud's authentication server.
  utils::Status Sync();
};

// Decodes one user of the cloud's JSON (keys matched without regard to case).
utils::Result<User> UserFromJson(const std::string& text);

// Whether `password` matches the bcrypt hash `hash` (an unusable hash never matches).
bool CheckPassword(const std::string& hash, const std::string& password);

// Redis key of a user's login token: "uid::<id>".
std::string TokenKey(int64_t id);

// Load-time set-up: the sync signal and the 24-hour timer, which puts a marker at once and
// then after every period. Calling it again does nothing.
void InitUserSyncTimer();
// Start function: runs the sync loop on a task of its own and returns at once.
utils::Status SyncUser();

// POST "/user/login" of "/storage".
void UserLoginService(web::Context& c);

// ---- for tests ----
// Number of completed sync passes (successful or not) since the process started.
uint64_t SyncPasses();

}  // namespace user
