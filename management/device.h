// The device registry: one biz_device row per managed head-mounted device (the portal's
// address, its credentials, the machine name it reported and a status).
//
// Passwords have two forms: every row holds the stored form (enciphered, see StorePassword);
// only a load by id gives the plain form that portal calls need. Neither
// form is ever logged or sent back to a client: the JSON of a device always carries an empty
// "password".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace management {

// The state of one catalogue app on a device (never stored); empty texts are left out.
struct AppInfo {
  std::string AppName, AppState, AppDetail, AppVersion;

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("appName", AppName);
    f.OmitEmpty("appState", AppState);
    f.OmitEmpty("appDetail", AppDetail);
    f.OmitEmpty("appVersion", AppVersion);
  }
};

inline constexpr const char* kStatusEnabled = "ENABLED";

struct Device {
  static constexpr std::string_view kTableName = "biz_device";

  int64_t Id = 0;
  std::string IP;
  std::string DeviceName;
  std::string Username;
  std::string Password;  // stored form in the table, plain after Get
  std::string Status;
  AppInfo Info;          // "appInfo"; not stored

  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kAutoIncrement);
    c("ip", IP);
    c("deviceName", DeviceName);
    c("username", Username);
    c("password", Password, drivers::kSecret);
    c("status", Status);
  }
  // The device as clients see it: the password, in whichever form it is held, never leaves
  // the server.
  template <class F>
  void JsonFields(F& f) const {
    static const std::string kNoPassword;
    f("id", Id);
    f("ip", IP);
    f("deviceName", DeviceName);
    f("username", Username);
    f("password", kNoPassword);
    f("status", Status);
    f("appInfo", Info);
  }

  // Loads the row of Id and decodes the password to its plain form.
  utils::Status Get();
  // Whether exactly one row has IP (the record is then filled, password stored form); no row:
  // false without error; several rows or a failed query: the error.
  utils::Result<bool> IsPaired();
  // Inserts the record (password already in stored form); sets Id.
  utils::Status Insert();
  // The address of the row of Id ("" when no row has it).
  utils::Result<std::string> Address() const;
  // Deletes the row of Id (a missing row is no error).
  utils::Status Delete();
};

// Stored form of a portal password: "enc1:" and the URL-safe Base64 (no padding) of a random
// 12-byte nonce, the AES-256-GCM cipher text and its tag, under a key derived from the master
// code word. A new master code word leaves the stored passwords unreadable.
utils::Result<std::string> StorePassword(const std::string& plain);
// The plain password of a stored form; rows of the older form (URL-safe Base64 of the bytes)
// still decode. A changed row or another master code word fails like an undecodable row.
utils::Result<std::string> OpenPassword(const std::string& stored);

// What the shipped table holds: biz_device.password is 512 characters wide (the stored form
// of a password of at most MaxPasswordBytes bytes), biz_device.username 255.
inline constexpr size_t kPasswordColumnWidth = 512;
inline constexpr size_t kMaxUsernameChars = 255;
size_t StoredPasswordLength(size_t plainBytes);
size_t MaxPasswordBytes();
// Refuses a user name or a password that the table cannot hold (checked before any portal
// call of a pairing or an adding).
utils::Status CheckCredentialSizes(const std::string& user, const std::string& password);

struct Devices {
  std::vector<Device> List;

  // Appends every row, passwords in stored form, in the database's order.
  utils::Status Get();
  // Orders by the length of Status, shorter first.
  static bool Less(const Device& a, const Device& b) { return a.Status.size() < b.Status.size(); }
  void Sort();
  size_t Len() const { return List.size(); }
  // Distinct "<ip>_<deviceName>" among all rows; -1 when the rows cannot be read.
  int64_t GetRealCount();
  // App state of the catalogue entry `appId` on every registered device (each device's Info).
  utils::Status GetAppStateByAppId(int64_t appId);
};

}  // namespace management
