/*
 * Checks the configuration package: built-in defaults, loading of a TOML or JSON file with
 * environment values laid over it, the master code and the deciphering of secrets. The load tests
 * write small files into a scratch Dir and call LoadFrom, which hands config::Load a map in place
 * of the process environment. The MasterCode and Decrypt tests work on shared state instead,
 * namely config::CONFIGS and, in one case, real environment variables. They therefore set the word
 * they need first, and the MasterCode tests put kWord back at the end.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/tests/openssl_secret.h"
#include "utils/codec.h"

namespace fs = std::filesystem;

namespace {

// At 19 characters it leaves 13 zero bytes to fill the 32-byte key. Its CRC must contain a letter,
// or the upper-case check in KeyAndCheck has nothing to change.
constexpr const char* kWord = "quickbrownfoxjumpsx";  // 19 lower-case letters

// A file that passes the required checks.
constexpr const char* kGoodToml = R"(
env_prod = true
service_port = ":9001"
sql_db_choice = "mysql"
access_token = "tok"
zorv_share_temp_save_retention = 5000000000
http_max_connections = 20000
http_idle_timeout = 15
[redis_single]
Tag = "r"
Host = "127.0.0.1:6379"
DbNum = "3"
MaxIdle = 4
[mysql_single]
Uname = "u"
Dbname = "zorv"
[zorvCloud]
xToken = "x"
upload_server = "http://up"
trans_server = "http://trans"
meta_server = "http://meta"
block_server = "http://block"
auth_server = "http://auth"
[oss]
platform = "ambry"
host = "127.0.0.1"
port = 1174
[brellmox]
hls = true
hlsTime = 10
pushAddress = "http://push"
)";

// A scratch directory that lives as long as the object: the destructor removes it with its files,
// so a path from Write is good only while the Dir is in scope.
class Dir {
 public:
  Dir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zorv-config-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string>;
// The lookup refers to `env` and returns pointers into its strings, so the map must outlive the
// lookup and stay unchanged meanwhile. An absent name gives nullptr, which is distinct from a
// variable set to "".
config::EnvLookup EnvOf(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// The default `env` is a temporary that lives until the caller's full expression ends, which
// covers the whole Load.
utils::Status LoadFrom(config::ServiceConfigs& c, const std::string& path, const Env& env = {}) {
  return config::Load(c, path, EnvOf(env));
}

// Construction alone must give these values. The load tests lean on some of them, such as ":8823"
// when no file is read and 1000 for a key the file lacks.
TEST(ConfigDefaults, BuiltIn) {
  config::ServiceConfigs c;
  EXPECT_FALSE(c.EnvProd);
  EXPECT_EQ(c.ServicePort, ":8823");
  EXPECT_EQ(c.SqlDBChoice, "mysql");
  EXPECT_EQ(c.ZorvSyncMessageExpireTime, 10);
  EXPECT_EQ(c.ZorvSyncMessageSendRetryTimes, 2);
  EXPECT_EQ(c.ZorvSyncMessageSendTimeout, 3000);
  EXPECT_EQ(c.ZorvSyncSocketLongConnectionMaxIdleTime, 1800);
  EXPECT_EQ(c.ZorvSyncSocketOfflineAccumulateDuration, 300);
  EXPECT_EQ(c.ZorvSyncSocketOfflineAccumulateErrorCount, 10);
  EXPECT_EQ(c.ZorvSyncObjectHoldTimeout, 1000);
  EXPECT_EQ(c.ZorvSyncFullSceneSyncInterval, 10);
  EXPECT_EQ(c.ZorvShareTempLocation, "./");
  EXPECT_EQ(c.ZorvShareTempSaveRetention, 43200);
  EXPECT_EQ(c.HttpMaxConnections, 50000);
  EXPECT_EQ(c.HttpIdleTimeout, 75);
  EXPECT_EQ(c.HttpHeaderTimeout, 30);
  EXPECT_EQ(config::SOCKET_OPTIONS.PingPeriodSeconds, 48);
  EXPECT_EQ(config::SOCKET_OPTIONS.MaxMessageSize, 65536);
  EXPECT_TRUE(config::IsAllowedImageType(".png"));
  EXPECT_FALSE(config::IsAllowedImageType(".PNG"));  // case matters
  EXPECT_FALSE(config::IsAllowedImageType(".webp"));
}

TEST(ConfigLoad, TomlFileOverDefaults) {
  Dir d;
  std::string p = d.Write("c.toml", kGoodToml);
  config::ServiceConfigs c;
  // The load after << runs only when the assertion fails, to fetch the message.
  ASSERT_TRUE(LoadFrom(c, p).ok()) << LoadFrom(c, p).message();
  EXPECT_TRUE(c.EnvProd);
  EXPECT_EQ(c.ServicePort, ":9001");
  EXPECT_EQ(c.ConfigFilePath, p);
  EXPECT_EQ(c.RedisSingleInstance.Host, "127.0.0.1:6379");
  EXPECT_EQ(c.RedisSingleInstance.DbNum, "3");
  EXPECT_EQ(c.RedisSingleInstance.MaxIdle, 4);
  EXPECT_EQ(c.MySQLInstance.Dbname, "zorv");
  EXPECT_EQ(c.ZorvCloud.MetaServer, "http://meta");
  EXPECT_EQ(c.OSS.Port, 1174);
  EXPECT_TRUE(c.Brellmox.HLS);
  EXPECT_EQ(c.Brellmox.HLSTime, 10);
  EXPECT_EQ(c.Brellmox.PushAddress, "http://push");
  // 5000000000 does not fit in 32 bits, so this fails if the value is narrowed on the way.
  EXPECT_EQ(c.ZorvShareTempSaveRetention, 5000000000LL);
  EXPECT_EQ(c.ZorvSyncObjectHoldTimeout, 1000);  // absent: keeps the default
  EXPECT_EQ(c.HttpMaxConnections, 20000);
  EXPECT_EQ(c.HttpIdleTimeout, 15);
  EXPECT_EQ(c.HttpHeaderTimeout, 30);
}

TEST(ConfigLoad, SectionKeysThatAreFieldNamesIgnoreCase) {
  Dir d;
  std::string text = kGoodToml;
  // Each pattern is 11 characters long, and the count given to replace must match that, or part of
  // the old line stays or the next one is damaged.
  text.replace(text.find("DbNum = \"3\""), 11, "dbnum = \"7\"");
  text.replace(text.find("MaxIdle = 4"), 11, "MAXIDLE = 9");
  text.replace(text.find("Uname = \"u\""), 11, "uNaMe = \"w\"");
  text += "\n";
  // The unknown table must be skipped without an error.
  std::string p = d.Write("c.toml", text + "[unknown]\nx = 1\n");
  config::ServiceConfigs c;
  auto st = LoadFrom(c, p);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.RedisSingleInstance.DbNum, "7");
  EXPECT_EQ(c.RedisSingleInstance.MaxIdle, 9);
  EXPECT_EQ(c.MySQLInstance.Uname, "w");
}

TEST(ConfigLoad, SnakeCaseKeysMatchExactly) {
  Dir d;
  // "Service_Port" is not the key "service_port": ignored like any unknown key.
  std::string p = d.Write("c.toml", std::string("Service_Port = \":1\"\n") + kGoodToml);
  config::ServiceConfigs c;
  ASSERT_TRUE(LoadFrom(c, p).ok());
  // Both spellings are in the file, so a reader that ignored case would meet the port twice.
  EXPECT_EQ(c.ServicePort, ":9001");
}

// Each case spoils one setting of the good file and gives part of the expected message, which
// spells the key as the TOML file does, section first: `oss.port`.
TEST(ConfigLoad, WrongTypeFails) {
  struct Case {
    std::string prepend;  // top-level keys placed before the sections
    // Text of kGoodToml to swap; empty when the case only prepends.
    std::string replaceFrom, replaceTo;
    std::string want;
  };
  // 99999999999 is a well-formed integer above the 32-bit limit of 2147483647, hence a range
  // message and not a type message. The last case goes on top because a key written after a
  // [section] header would belong to that section.
  const Case cases[] = {
      {"", "service_port = \":9001\"", "service_port = 9001", "service_port must be a string"},
      {"", "env_prod = true", "env_prod = \"true\"", "env_prod must be a boolean"},
      {"", "MaxIdle = 4", "MaxIdle = \"4\"", "redis_single.MaxIdle must be an integer"},
      {"", "DbNum = \"3\"", "DbNum = 3", "redis_single.DbNum must be a string"},
      {"", "port = 1174", "port = 11.5", "oss.port must be an integer"},
      {"", "MaxIdle = 4", "MaxIdle = 99999999999", "redis_single.MaxIdle is out of range"},
      {"zorv_sync_object_hold_timeout = [1]\n", "", "", "zorv_sync_object_hold_timeout must be"},
  };
  for (const auto& tc : cases) {
    Dir d;
    std::string text = tc.prepend + kGoodToml;
    // If replaceFrom is no longer in kGoodToml, find returns npos and replace throws
    // std::out_of_range, so change the two together.
    if (!tc.replaceFrom.empty()) text.replace(text.find(tc.replaceFrom), tc.replaceFrom.size(), tc.replaceTo);
    config::ServiceConfigs c;
    auto st = LoadFrom(c, d.Write("c.toml", text));
    ASSERT_FALSE(st.ok()) << tc.want;
    EXPECT_NE(st.message().find(tc.want), std::string::npos) << st.message();
  }
}

TEST(ConfigLoad, SectionGivenAsValueFails) {
  Dir d;
  config::ServiceConfigs c;
  auto st = LoadFrom(c, d.Write("c.toml", "oss = 5\n"));
  ASSERT_FALSE(st.ok());
  // The required fields are missing as well, so this message also shows that a section's shape is
  // checked before they are.
  EXPECT_NE(st.message().find("oss must be a table"), std::string::npos) << st.message();
}

TEST(ConfigLoad, FileChoiceBySuffix) {
  Dir d;
  // A valid TOML text under names that are not read: only defaults and environment count.
  for (const char* name : {"c.conf", "c.TOML", "c.Json", "c.tom"}) {
    config::ServiceConfigs c;
    auto st = LoadFrom(c, d.Write(name, kGoodToml));
    ASSERT_FALSE(st.ok()) << name;
    // The suffix test is case-sensitive and wants four letters: `c.TOML` ends in `TOML` and
    // `c.tom` in `.tom`. Such a file is passed over without a read error, and the load stops at
    // the first required field.
    EXPECT_EQ(st.message(), "RedisSingleInstance.Tag is required") << name;
    EXPECT_EQ(c.ServicePort, ":8823") << name;
  }
  // "toml" without a dot still counts: the test is on the last four characters.
  config::ServiceConfigs c;
  EXPECT_TRUE(LoadFrom(c, d.Write("ctoml", kGoodToml)).ok());
}

TEST(ConfigLoad, MissingOrBrokenFileFails) {
  Dir d;
  // One record serves all the loads below, since only the returned status is looked at.
  config::ServiceConfigs c;
  auto st = LoadFrom(c, d.path() + "/absent.toml");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("absent.toml"), std::string::npos);
  st = LoadFrom(c, d.path() + "/absent.json");
  ASSERT_FALSE(st.ok());
  st = LoadFrom(c, d.Write("bad.toml", "service_port = \n"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("line 1"), std::string::npos) << st.message();
  st = LoadFrom(c, d.Write("bad.json", "{\"ServicePort\": "));
  ASSERT_FALSE(st.ok());
  // This is valid JSON, but the top level must be an object.
  st = LoadFrom(c, d.Write("arr.json", "[1]"));
  ASSERT_FALSE(st.ok());
}

TEST(ConfigLoad, JsonKeyedByFieldNames) {
  Dir d;
  // JSON keys are the member names of the records in any letter case. Unknown keys are skipped and
  // a null section is accepted; MySQLInstance can stay nearly empty because none of its fields is
  // required.
  std::string json = R"({
    "serviceport": ":9100", "ENVPROD": true, "service_port": ":1",
    "ZorvSyncObjectHoldTimeout": 250, "AccessToken": "t", "Unknown": {"a": 1},
    "RedisSingleInstance": {"tag": "r", "HOST": "h:1", "DbNum": "0", "maxidle": 2},
    "MySQLInstance": {"Passwd": "  "},
    "ZorvCloud": {"XToken": "x", "UploadServer": "u", "TransServer": "t", "MetaServer": "m",
                  "BlockServer": "b", "AuthServer": "a"},
    "OSS": {"Platform": "mongodb", "Host": "h", "Port": 27017},
    "Brellmox": null
  })";
  config::ServiceConfigs c;
  auto st = LoadFrom(c, d.Write("c.json", json));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.ServicePort, ":9100");  // the TOML key is not a JSON key
  EXPECT_TRUE(c.EnvProd);
  EXPECT_EQ(c.ZorvSyncObjectHoldTimeout, 250);
  EXPECT_EQ(c.RedisSingleInstance.Host, "h:1");
  EXPECT_EQ(c.RedisSingleInstance.MaxIdle, 2);
  EXPECT_EQ(c.MySQLInstance.Passwd, "  ");
  EXPECT_EQ(c.OSS.Platform, "mongodb");

  config::ServiceConfigs c2;
  // Only OSS is given, so a type message instead of a missing Redis tag shows that types are
  // checked first. The path uses member names here, `OSS.Port`, not the TOML spelling.
  st = LoadFrom(c2, d.Write("w.json", R"({"OSS": {"Port": "27017"}})"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("OSS.Port must be an integer"), std::string::npos) << st.message();
  st = LoadFrom(c2, d.Write("f.json", R"({"OSS": {"Port": 1.5}})"));
  ASSERT_FALSE(st.ok());
}

TEST(ConfigLoad, EnvironmentOverFile) {
  Dir d;
  std::string p = d.Write("c.toml", kGoodToml);
  // A variable name is the prefix, the section and the field in capitals, with no underscore
  // inside a name: RedisSingleInstance.MaxIdle becomes SERVICECONFIGS_REDISSINGLEINSTANCE_MAXIDLE.
  // Integers may carry a sign, so "+8080" gives 8080.
  Env env = {
      {"SERVICECONFIGS_SERVICEPORT", ":9000"},
      {"SERVICECONFIGS_REDISSINGLEINSTANCE_HOST", "10.0.0.1:6380"},
      {"SERVICECONFIGS_REDISSINGLEINSTANCE_MAXIDLE", "-2"},
      {"SERVICECONFIGS_ZORVCLOUD_METASERVER", "http://meta2"},
      {"SERVICECONFIGS_OSS_PORT", "+8080"},
      {"SERVICECONFIGS_ENVPROD", "F"},
      {"SERVICECONFIGS_BRELLMOX_VIDEO", "True"},
      {"SERVICECONFIGS_SQLDBCHOICE", ""},          // empty: no change
      {"SERVICECONFIGS_SERVICE_PORT", ":1"},       // TOML key, not a field name: ignored
      {"SERVICECONFIGS_ZORVSHARETEMPSAVERETENTION", "9223372036854775807"},
  };
  config::ServiceConfigs c;
  auto st = LoadFrom(c, p, env);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.ServicePort, ":9000");
  EXPECT_EQ(c.RedisSingleInstance.Host, "10.0.0.1:6380");
  EXPECT_EQ(c.RedisSingleInstance.MaxIdle, -2);
  EXPECT_EQ(c.ZorvCloud.MetaServer, "http://meta2");
  EXPECT_EQ(c.OSS.Port, 8080);
  EXPECT_FALSE(c.EnvProd);
  EXPECT_TRUE(c.Brellmox.Video);
  EXPECT_EQ(c.SqlDBChoice, "mysql");
  EXPECT_EQ(c.ZorvShareTempSaveRetention, INT64_MAX);
}

TEST(ConfigLoad, EnvironmentBooleansAndIntegers) {
  const std::map<std::string, bool> good = {{"1", true},      {"t", true},     {"T", true},
                                            {"TRUE", true},   {"true", true},  {"True", true},
                                            {"0", false},     {"f", false},    {"F", false},
                                            {"FALSE", false}, {"false", false}, {"False", false}};
  Dir d;
  std::string p = d.Write("c.toml", kGoodToml);
  for (const auto& [text, want] : good) {
    config::ServiceConfigs c;
    c.EnvProd = !want;
    Env env = {{"SERVICECONFIGS_ENVPROD", text}};
    // The file already sets env_prod to true, so for the true spellings this status tells
    // acceptance from refusal; the false ones must also override the file.
    ASSERT_TRUE(LoadFrom(c, p, env).ok()) << text;
    EXPECT_EQ(c.EnvProd, want) << text;
  }
  for (const char* bad : {"yes", "tRue", "2", " true", "on"}) {
    config::ServiceConfigs c;
    Env env = {{"SERVICECONFIGS_ENVPROD", bad}};
    auto st = LoadFrom(c, p, env);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.message().find("SERVICECONFIGS_ENVPROD"), std::string::npos);
  }
  // The whole text must be a decimal integer, so a tail, a hex prefix, a fraction, a leading blank
  // or a lone sign is refused. 2147483648 is one above the largest 32-bit int.
  for (const char* bad : {"12x", "0x10", "1.5", " 3", "-", "2147483648"}) {
    config::ServiceConfigs c;
    Env env = {{"SERVICECONFIGS_OSS_PORT", bad}};
    auto st = LoadFrom(c, p, env);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.message().find("SERVICECONFIGS_OSS_PORT"), std::string::npos);
  }
}

TEST(ConfigLoad, RequiredFieldsInRecordOrder) {
  const char* order[] = {"RedisSingleInstance.Tag",    "RedisSingleInstance.Host",
                         "RedisSingleInstance.DbNum",  "RedisSingleInstance.MaxIdle",
                         "ZorvCloud.XToken",           "ZorvCloud.UploadServer",
                         "ZorvCloud.TransServer",      "ZorvCloud.MetaServer",
                         "ZorvCloud.BlockServer",      "ZorvCloud.AuthServer",
                         "OSS.Platform",               "OSS.Host",
                         "OSS.Port"};
  // Parallel to `order`: vars[i] must be the variable for order[i], or the loop fills the wrong
  // field and the same failure comes back.
  const char* vars[] = {"REDISSINGLEINSTANCE_TAG", "REDISSINGLEINSTANCE_HOST",
                        "REDISSINGLEINSTANCE_DBNUM", "REDISSINGLEINSTANCE_MAXIDLE",
                        "ZORVCLOUD_XTOKEN", "ZORVCLOUD_UPLOADSERVER", "ZORVCLOUD_TRANSSERVER",
                        "ZORVCLOUD_METASERVER", "ZORVCLOUD_BLOCKSERVER", "ZORVCLOUD_AUTHSERVER",
                        "OSS_PLATFORM", "OSS_HOST", "OSS_PORT"};
  // Supplying the fields one by one through the environment moves the failure along.
  Env env;
  for (size_t i = 0; i < std::size(order); ++i) {
    config::ServiceConfigs c;
    // A name with this suffix is not read, so the file need not exist, and the environment alone
    // fills the fields.
    auto st = LoadFrom(c, "none.conf", env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), std::string(order[i]) + " is required");
    // "1" suits string and integer fields alike. At i = 0 the Redis Tag is reported; setting its
    // variable makes Host the failure at i = 1.
    env[std::string("SERVICECONFIGS_") + vars[i]] = "1";
  }
  config::ServiceConfigs c;
  EXPECT_TRUE(LoadFrom(c, "none.conf", env).ok());
  // An explicit zero is still zero.
  env["SERVICECONFIGS_OSS_PORT"] = "0";
  EXPECT_EQ(LoadFrom(c, "none.conf", env).message(), "OSS.Port is required");
}

TEST(MasterCode, KeyAndCheck) {
  // This also sets CONFIGS.MasterCodeCRC, against which getMasterPass checks the word; overwriting
  // that field below is how the test forces a mismatch.
  config::SetMasterCode(kWord);
  EXPECT_EQ(config::CONFIGS.MasterCodeCRC, utils::Crc32Hex(kWord));
  auto key = config::getMasterPass();
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ(key->substr(0, 19), kWord);
  EXPECT_EQ(key->substr(19), std::string(13, '\0'));

  std::string upper = config::CONFIGS.MasterCodeCRC;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, config::CONFIGS.MasterCodeCRC) << "pick a word whose CRC has a letter";
  // The checksum is compared as exact text, so the same digits in capitals are refused.
  config::CONFIGS.MasterCodeCRC = upper;
  EXPECT_EQ(config::getMasterPass().message(), "Master code not correct!");
  config::CONFIGS.MasterCodeCRC = "00000000";
  EXPECT_EQ(config::DecryptConfigs().message(), "Master code not correct!");
  // CONFIGS outlives this test, so a matching word and checksum are put back.
  config::SetMasterCode(kWord);
}

TEST(MasterCode, FromInstallation) {
  Dir d;
  ::unsetenv(config::kMasterCodeFileEnv);
  ::setenv(config::kMasterCodeEnv, "abcdefghijklmnopqrs", 1);
  config::ReadMasterCode();
  EXPECT_EQ(config::CONFIGS.MasterCodeCRC, utils::Crc32Hex("abcdefghijklmnopqrs"));
  // The key file wins over the variable; its line end is not part of the word.
  std::string f = d.Write("key", "zyxwvutsrqponmlkjih\n");
  ::setenv(config::kMasterCodeFileEnv, f.c_str(), 1);
  config::ReadMasterCode();
  EXPECT_EQ(config::CONFIGS.MasterCodeCRC, utils::Crc32Hex("zyxwvutsrqponmlkjih"));
  ASSERT_TRUE(config::getMasterPass().ok());
  ::setenv(config::kMasterCodeFileEnv, (d.path() + "/nokey").c_str(), 1);
  config::ReadMasterCode();
  // The other variable still holds a usable word, yet an unreadable key file is an error and not a
  // reason to fall back on it. The failure surfaces here, in getMasterPass.
  auto k = config::getMasterPass();
  ASSERT_FALSE(k.ok());
  EXPECT_NE(k.message().find(config::kMasterCodeFileEnv), std::string::npos);
  ::unsetenv(config::kMasterCodeFileEnv);
  ::unsetenv(config::kMasterCodeEnv);
  config::ReadMasterCode();
  EXPECT_NE(config::getMasterPass().message().find(config::kMasterCodeEnv), std::string::npos);
  config::SetMasterCode(kWord);
}

TEST(Decrypt, SecretsMadeByOpenssl) {
  config::SetMasterCode(kWord);
  std::string key = config::getMasterPass().value();
  config::ServiceConfigs c;
  c.AccessToken = config_test::OpensslEncipher(kWord, "the-access-token");
  c.RedisSingleInstance.Passwd = config_test::OpensslEncipher(kWord, "redis pass <&>");
  // 100 bytes are six 16-byte blocks and 4 bytes over, which covers both chained blocks and a
  // partial last one.
  c.MySQLInstance.Passwd = config_test::OpensslEncipher(kWord, std::string(100, 'm'));
  // A 16-byte IV and 16 bytes of text make 32 bytes, that is 43 Base64 characters and one "=". The
  // helper strips that sign, so deciphering must manage without it.
  ASSERT_EQ(c.AccessToken.find('='), std::string::npos);
  // Works in place: the enciphered fields are replaced by their plain text.
  ASSERT_TRUE(config::DecryptSecrets(c, key).ok());
  EXPECT_EQ(c.AccessToken, "the-access-token");
  EXPECT_EQ(c.RedisSingleInstance.Passwd, "redis pass <&>");
  EXPECT_EQ(c.MySQLInstance.Passwd, std::string(100, 'm'));
}

TEST(Decrypt, BlankPasswordsKeptAndFailures) {
  config::SetMasterCode(kWord);
  std::string key = config::getMasterPass().value();
  std::string token = config_test::OpensslEncipher(kWord, "t");
  {
    config::ServiceConfigs c;
    c.AccessToken = token;
    // A password that is empty or only spaces is skipped and keeps its blanks, unlike the access
    // token.
    c.RedisSingleInstance.Passwd = "   ";
    c.MySQLInstance.Passwd = "";
    ASSERT_TRUE(config::DecryptSecrets(c, key).ok());
    EXPECT_EQ(c.RedisSingleInstance.Passwd, "   ");
    EXPECT_EQ(c.MySQLInstance.Passwd, "");
  }
  struct Case {
    std::string access, redis, mysql;
  };
  // One field is at fault in each row. `token` itself deciphers, so in the last two rows the
  // failure must come from a password.
  const Case bad[] = {
      {"", "", ""},                        // an empty access token is always deciphered
      {"not base64!", "", ""},
      {"c2hvcnQ", "", ""},                 // fewer than 16 bytes
      {token, " " + token, ""},            // the untrimmed value is deciphered
      {token, "", "@@@@"},
  };
  for (const auto& b : bad) {
    // A fresh record for each row, because DecryptSecrets changes the one it is given.
    config::ServiceConfigs c;
    c.AccessToken = b.access;
    c.RedisSingleInstance.Passwd = b.redis;
    c.MySQLInstance.Passwd = b.mysql;
    // The message does not say which field failed, so the row is printed with it.
    EXPECT_EQ(config::DecryptSecrets(c, key).message(), "Decrypt secrets failed.")
        << b.access << "|" << b.redis << "|" << b.mysql;
  }
}

}  // namespace
