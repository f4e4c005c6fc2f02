// The one configuration record of zorv-server, CONFIGS: built-in defaults from program load,
// then the file named on the command line (TOML or JSON), then SERVICECONFIGS_* environment
// variables, then the required-field checks; the three secrets are deciphered in place under
// the master key. Filled on the start-up thread before any worker reads it; read-only after.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace config {

// Section redis_single: keys are the field names, matched without regard to case.
struct RedisConnInfo {
  std::string Tag;     // required; a label
  std::string Host;    // required; host:port
  std::string Passwd;  // enciphered in the file when not blank
  std::string DbNum;   // required; database number sent with SELECT
  int MaxIdle = 0;     // required (not 0); most idle connections kept

  template <class F>
  void Fields(F& f) {
    f("Tag", "Tag", Tag, true);
    f("Host", "Host", Host, true);
    f("Passwd", "Passwd", Passwd, false);
    f("DbNum", "DbNum", DbNum, true);
    f("MaxIdle", "MaxIdle", MaxIdle, true);
  }
};

// Section mysql_single: keys are the field names, matched without regard to case.
struct MySQLConnInfo {
  std::string Tag;
  std::string Uname;
  std::string Passwd;  // enciphered in the file when not blank
  std::string Host;
  std::string Port;
  std::string Dbname;
  std::string Charset;

  template <class F>
  void Fields(F& f) {
    f("Tag", "Tag", Tag, false);
    f("Uname", "Uname", Uname, false);
    f("Passwd", "Passwd", Passwd, false);
    f("Host", "Host", Host, false);
    f("Port", "Port", Port, false);
    f("Dbname", "Dbname", Dbname, false);
    f("Charset", "Charset", Charset, false);
  }
};

// Section zorvCloud: every key required. Endpoint paths (cons::API) are appended to these
// base addresses as they stand.
struct ZorvCloud {
  std::string XToken;        // sent in the header "xtoken" on every cloud call
  std::string UploadServer;  // required though nothing calls it
  std::string TransServer;   // this system's transcoding service
  std::string MetaServer;
  std::string BlockServer;
  std::string AuthServer;

  template <class F>
  void Fields(F& f) {
    f("XToken", "xToken", XToken, true);
    f("UploadServer", "upload_server", UploadServer, true);
    f("TransServer", "trans_server", TransServer, true);
    f("MetaServer", "meta_server", MetaServer, true);
    f("BlockServer", "block_server", BlockServer, true);
    f("AuthServer", "auth_server", AuthServer, true);
  }
};

// Section oss: every key required.
struct OSS {
  std::string Platform;  // "ambry", "alioss" or "mongodb"
  std::string Host;
  int Port = 0;

  template <class F>
  void Fields(F& f) {
    f("Platform", "platform", Platform, true);
    f("Host", "host", Host, true);
    f("Port", "port", Port, true);
  }
};

// Section brellmox (optional): the options lecture transcoding passes to the transcoding
// service. Location and Delete are accepted and read by nothing.
struct Brellmox {
  bool Local = false;
  bool Video = false;
  bool HLS = false;
  bool Push = false;
  std::string PushAddress;
  bool Screenshots = false;
  int HLSTime = 0;
  int ShotTime = 0;
  std::string Type;
  std::string Location;
  bool Delete = false;

  template <class F>
  void Fields(F& f) {
    f("Local", "local", Local, false);
    f("Video", "video", Video, false);
    f("HLS", "hls", HLS, false);
    f("Push", "push", Push, false);
    f("PushAddress", "pushAddress", PushAddress, false);
    f("Screenshots", "screenshots", Screenshots, false);
    f("HLSTime", "hlsTime", HLSTime, false);
    f("ShotTime", "shotTime", ShotTime, false);
    f("Type", "type", Type, false);
    f("Location", "location", Location, false);
    f("Delete", "delete", Delete, false);
  }
};

struct ServiceConfigs {
  bool EnvProd = false;      // true switches the SQL statement trace off
  bool EvnFakeTest = false;  // read by nothing
  std::string ConfigFilePath;  // the value of the option configfilepath
  // Built-in default: the CRC of the master code word the server was given (set by
  // InitConfigs), so the check passes when the file leaves the key out.
  std::string MasterCodeCRC;
  std::string ServicePort = ":8823";  // listen address: ":port" or "host:port"
  RedisConnInfo RedisSingleInstance;
  std::string SqlDBChoice = "mysql";
  MySQLConnInfo MySQLInstance;
  std::string MD5Salt;
  std::string AccessToken;  // enciphered in the file; plain after DecryptConfigs
  int ZorvSyncMessageExpireTime = 10;
  int ZorvSyncMessageSendRetryTimes = 2;
  int ZorvSyncMessageSendTimeout = 3000;
  bool ZorvSyncSocketUseLongConnection = false;
  int ZorvSyncSocketLongConnectionMaxIdleTime = 1800;
  int ZorvSyncSocketOfflineAccumulateDuration = 300;
  int ZorvSyncSocketOfflineAccumulateErrorCount = 10;
  int ZorvSyncObjectHoldTimeout = 1000;  // milliseconds
  int ZorvSyncFullSceneSyncInterval = 10;
  std::string ZorvShareTempLocation = "./";
  bool ZorvShareTempSave = false;
  int64_t ZorvShareTempSaveRetention = 43200;
  // Largest content a share upload takes, in bytes; a larger one is refused while it arrives.
  int64_t ZorvShareUploadLimit = int64_t(1) << 30;
  // Largest picture (width x height in pixels, from its header) that the picture server decodes.
  int64_t ZorvPictureMaxPixels = 100000000;
  // Seconds an install on a device waits for the package state to leave "204", and for the
  // app's "config.ini" to appear after its first start.
  int DeviceInstallStateWait = 600;
  int DeviceConfigIniWait = 300;
  // HTTP connections: open ones at most (WebSocket connections not counted), and the seconds
  // a kept-alive connection may idle and a request head may take to come in.
  int HttpMaxConnections = 50000;
  int HttpIdleTimeout = 75;
  int HttpHeaderTimeout = 30;
  config::ZorvCloud ZorvCloud;
  config::OSS OSS;
  config::Brellmox Brellmox;

  // name: field name (environment, JSON, required messages); key: TOML key ("" = none).
  template <class F>
  void Fields(F& f) {
    f("EnvProd", "env_prod", EnvProd, false);
    f("EvnFakeTest", "env_fake_test", EvnFakeTest, false);
    f("ConfigFilePath", "", ConfigFilePath, false);
    f("MasterCodeCRC", "master_code_crc", MasterCodeCRC, false);
    f("ServicePort", "service_port", ServicePort, false);
    f("RedisSingleInstance", "redis_single", RedisSingleInstance, false);
    f("SqlDBChoice", "sql_db_choice", SqlDBChoice, false);
    f("MySQLInstance", "mysql_single", MySQLInstance, false);
    f("MD5Salt", "md5_salt", MD5Salt, false);
    f("AccessToken", "access_token", AccessToken, false);
    f("ZorvSyncMessageExpireTime", "zorv_sync_message_expire_time", ZorvSyncMessageExpireTime,
      false);
    f("ZorvSyncMessageSendRetryTimes", "zorv_sync_message_send_retry_times",
      ZorvSyncMessageSendRetryTimes, false);
    f("ZorvSyncMessageSendTimeout", "zorv_sync_message_send_timeout",
      ZorvSyncMessageSendTimeout, false);
    f("ZorvSyncSocketUseLongConnection", "zorv_sync_socket_use_long_connection",
      ZorvSyncSocketUseLongConnection, false);
    f("ZorvSyncSocketLongConnectionMaxIdleTime",
      "zorv_sync_socket_long_connection_max_idle_time", ZorvSyncSocketLongConnectionMaxIdleTime,
      false);
    f("ZorvSyncSocketOfflineAccumulateDuration",
      "zorv_sync_socket_offline_accumulate_duration", ZorvSyncSocketOfflineAccumulateDuration,
      false);
    f("ZorvSyncSocketOfflineAccumulateErrorCount",
      "zorv_sync_socket_offline_accumulate_error_count",
      ZorvSyncSocketOfflineAccumulateErrorCount, false);
    f("ZorvSyncObjectHoldTimeout", "zorv_sync_object_hold_timeout", ZorvSyncObjectHoldTimeout,
      false);
    f("ZorvSyncFullSceneSyncInterval", "zorv_sync_full_scene_sync_interval",
      ZorvSyncFullSceneSyncInterval, false);
    f("ZorvShareTempLocation", "zorv_share_temp_location", ZorvShareTempLocation, false);
    f("ZorvShareTempSave", "zorv_share_temp_save", ZorvShareTempSave, false);
    f("ZorvShareTempSaveRetention", "zorv_share_temp_save_retention",
      ZorvShareTempSaveRetention, false);
    f("ZorvShareUploadLimit", "zorv_share_upload_limit", ZorvShareUploadLimit, false);
    f("ZorvPictureMaxPixels", "zorv_picture_max_pixels", ZorvPictureMaxPixels, false);
    f("DeviceInstallStateWait", "device_install_state_wait", DeviceInstallStateWait, false);
    f("DeviceConfigIniWait", "device_config_ini_wait", DeviceConfigIniWait, false);
    f("HttpMaxConnections", "http_max_connections", HttpMaxConnections, false);
    f("HttpIdleTimeout", "http_idle_timeout", HttpIdleTimeout, false);
    f("HttpHeaderTimeout", "http_header_timeout", HttpHeaderTimeout, false);
    f("ZorvCloud", "zorvCloud", ZorvCloud, false);
    f("OSS", "oss", OSS, false);
    f("Brellmox", "brellmox", Brellmox, false);
  }
};

// The process-wide configuration. Constant-initialised with the built-in defaults (no code
// runs for it at load); InitConfigs completes the defaults, LoadConfigs and DecryptConfigs
// fill it during start-up.
// clang 14 cannot constant-initialise libstdc++ 12's std::string (it sets an inactive union
// member), so a clang 14 build initialises the record when the program loads instead.
#if defined(__clang__) && __clang_major__ < 15
#define ZORV_CONFIGS_CONSTINIT
#else
#define ZORV_CONFIGS_CONSTINIT constinit
#endif
extern ZORV_CONFIGS_CONSTINIT ServiceConfigs CONFIGS;

// WebSocket settings handed to the WebSocket binding by the sync routes (fixed).
struct SocketOptions {
  std::string_view LogPrefix = "[sockets] ";  // logger on standard output, no date or time
  int LogLevel = 2;                           // 0 error, 1 warning, 2 information, 3 debug
  bool SkipLogging = false;
  int WriteWaitSeconds = 60;
  int PongWaitSeconds = 60;
  int PingPeriodSeconds = 48;
  int64_t MaxMessageSize = 65536;
  int SendQueueSize = 10;
  int ReceiveQueueSize = 10;
  std::string_view AllowedOrigin = ".*";
};
inline constexpr SocketOptions SOCKET_OPTIONS{};

// File extensions accepted for shared images, compared as they stand (case matters).
inline constexpr std::string_view AllowedImageType[] = {".jpg", ".jpeg", ".png", ".bmp", ".gif"};
bool IsAllowedImageType(std::string_view ext);

// ---- Master code ----
// The master code word reaches the server from the installation, never from the
// configuration file: the file named by ZORV_MASTER_CODE_FILE (its first line), else the
// variable ZORV_MASTER_CODE. It is never logged or printed.
inline constexpr const char* kMasterCodeFileEnv = "ZORV_MASTER_CODE_FILE";
inline constexpr const char* kMasterCodeEnv = "ZORV_MASTER_CODE";

// Reads the word from the installation (see above) and takes it (SetMasterCode); a failure is
// kept and reported by getMasterPass.
void ReadMasterCode();
// Takes `word` as the master code word and sets the default of CONFIGS.MasterCodeCRC.
void SetMasterCode(std::string word);
// The 32-byte AES key (the word followed by zero bytes), or "Master code not correct!" when
// the CRC-32 of the word differs from CONFIGS.MasterCodeCRC.
utils::Result<std::string> getMasterPass();

// Load-time set-up: the built-in defaults that are not constants (the master code CRC).
void InitConfigs();

// ---- Loading ----
using EnvLookup = std::function<const char*(const char*)>;

// The layers, each writing over the one before, into `out` (which holds the defaults):
// the file at `path` (TOML when the path ends in "toml", JSON when it ends in "json", none
// otherwise), the environment, the command-line value of configfilepath, the required checks.
utils::Status Load(ServiceConfigs& out, const std::string& path, const EnvLookup& env);
// Load into CONFIGS with the process environment.
utils::Status LoadConfigs(const std::string& path);

// Deciphers AccessToken always and the two passwords when not blank, in place, under `key`.
// Errors: "Decrypt secrets failed.".
utils::Status DecryptSecrets(ServiceConfigs& c, const std::string& key);
// The master-code check, then DecryptSecrets on CONFIGS. The error's message is the one
// start-up stops with ("Master code not correct!", "Decrypt secrets failed.", ...).
utils::Status DecryptConfigs();

}  // namespace config
