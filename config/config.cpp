/*
 * Fills one configuration record in layers and deciphers its secrets. Each layer is a visitor that
 * ServiceConfigs::Fields calls with a field's name, TOML key, value and required mark; for a
 * section the visitor builds an inner one with a longer path and copies its status back.
 * InitConfigs must run first, since it sets the default master code CRC that a file may replace;
 * LoadConfigs follows, then DecryptConfigs. The record and the master word are process-wide and
 * have no lock, so this work belongs on one thread before others read them.
 */
#include "config/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "utils/codec.h"
#include "utils/strings.h"
#include "utils/jsonparse.h"

namespace config {

// Where the macro stands for constinit, a default that needs code to run at load stops the build;
// such defaults belong in InitConfigs.
ZORV_CONFIGS_CONSTINIT ServiceConfigs CONFIGS;

namespace {

// The master code word and the fault met while reading it (kept until getMasterPass).
std::string& MasterWord() {
  // A function-local static is built on first use, so the word can be set even while other globals
  // are still being initialised.
  static std::string word;
  return word;
}
std::string& MasterWordError() {
  static std::string err;
  return err;
}
bool& MasterWordSet() {
  static bool set = false;
  return set;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Splits values from sections: a visitor assigns these four types and calls Fields on anything
// else. A field of a new type, such as double, fails to compile until it is added here and in the
// visitors.
template <class T>
constexpr bool kIsLeaf = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, int> || std::is_same_v<T, int64_t>;

template <class T>
constexpr const char* KindName() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) return "an integer";
  return "a table";
}

// Makes the narrowing cast after it exact: for int, 2147483647 passes and 2147483648 does not. For
// int64_t it holds for every value.
template <class T>
bool FitsInt(int64_t v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// ---- TOML file ----

const char* TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

struct TomlLayer {
  const toml::table* tbl;
  std::string path;  // keys as written in the file, for messages
  utils::Status st;

  // A key is matched as written; keys that are the field names (the sections redis_single
  // and mysql_single) also without regard to case.
  const toml::node* Find(std::string_view name, std::string_view key, std::string& found) {
    // An empty key marks a field that a TOML file cannot set, such as ConfigFilePath.
    if (key.empty()) return nullptr;
    if (const toml::node* n = tbl->get(key)) {
      found = std::string(key);
      return n;
    }
    // A key that differs from the field name, such as "service_port", ends here without a match.
    // Where they are equal, "HOST" also finds Host, and `found` keeps the file's spelling so that
    // messages say "mysql_single.HOST".
    if (key != name) return nullptr;
    for (const auto& [k, v] : *tbl) {
      if (utils::EqualFold(k.str(), key)) {
        found = std::string(k.str());
        return &v;
      }
    }
    return nullptr;
  }

  template <class T>
  void operator()(std::string_view name, std::string_view key, T& v, bool) {
    // After a fault the remaining fields are skipped, so the first fault is the one reported.
    if (!st.ok()) return;
    std::string found;
    const toml::node* n = Find(name, key, found);
    if (!n) return;
    std::string where = Join(path, found);
    auto wrong = [&] {
      st = utils::Status::Errorf("{} must be {}, not {}", where, KindName<T>(), TomlTypeName(*n));
    };
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto s = n->as_string()) v = s->get(); else wrong();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto b = n->as_boolean()) v = b->get(); else wrong();
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
      if (auto i = n->as_integer()) {
        if (!FitsInt<T>(i->get())) {
          st = utils::Status::Errorf("{} is out of range: {}", where, i->get());
        } else {
          v = static_cast<T>(i->get());
        }
      } else {
        wrong();
      }
    } else {
      if (auto t = n->as_table()) {
        // The inner layer starts with an OK status and the section's path; copying its status back
        // is what stops the outer walk after a fault inside the section.
        TomlLayer inner{t, where, {}};
        v.Fields(inner);
        st = inner.st;
      } else {
        wrong();
      }
    }
  }
};

// ---- JSON file: keys are the field names, matched without regard to case ----

struct JsonLayer {
  const nlohmann::json* obj;
  std::string path;
  utils::Status st;

  const nlohmann::json* Find(std::string_view name) { return utils::FindKeyFold(*obj, name); }

  // Goes by the field name and ignores the TOML key, so a JSON file writes "ServicePort" where
  // TOML has "service_port".
  template <class T>
  void operator()(std::string_view name, std::string_view, T& v, bool) {
    if (!st.ok()) return;
    const nlohmann::json* n = Find(name);
    if (!n || n->is_null()) return;  // null leaves the value as it is
    std::string where = Join(path, name);
    auto wrong = [&] {
      st = utils::Status::Errorf("{} must be {}, not {}", where, KindName<T>(), n->type_name());
    };
    if constexpr (std::is_same_v<T, std::string>) {
      if (n->is_string()) v = n->get<std::string>(); else wrong();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (n->is_boolean()) v = n->get<bool>(); else wrong();
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
      // The library's parser stores -5 as signed and 8823 as unsigned, and is_number_integer is
      // true for both. The unsigned case is compared as uint64_t, because reading
      // 18446744073709551615 as int64_t would wrap to -1 and pass the range test. A number such as
      // 1.0 is a float and is refused.
      if (n->is_number_integer() && !n->is_number_unsigned()) {
        int64_t i = n->get<int64_t>();
        if (FitsInt<T>(i)) v = static_cast<T>(i);
        else st = utils::Status::Errorf("{} is out of range: {}", where, i);
      } else if (n->is_number_unsigned()) {
        uint64_t u = n->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) v = static_cast<T>(u);
        else st = utils::Status::Errorf("{} is out of range: {}", where, u);
      } else {
        wrong();
      }
    } else {
      if (n->is_object()) {
        JsonLayer inner{n, where, {}};
        v.Fields(inner);
        st = inner.st;
      } else {
        wrong();
      }
    }
  }
};

// ---- Environment: SERVICECONFIGS_<FIELD>, SERVICECONFIGS_<SECTION>_<FIELD> ----

bool ParseBool(std::string_view s, bool& out) {
  // The spellings are compared exactly, so "yes" or "tRUE" is refused, and `out` keeps its value
  // then.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further, to 9223372036854775808, so that the smallest int64_t
  // can be read.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests before multiplying, so v * 10 + d stays within limit. With v = 922337203685477580 and
    // the positive limit, d = 7 gives a bound equal to v and passes; d = 8 lowers the bound by one
    // and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negation is done in unsigned arithmetic, because the magnitude of the smallest int64_t has
  // no positive int64_t counterpart.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

struct EnvLayer {
  const EnvLookup* env;
  std::string prefix;  // "SERVICECONFIGS" or "SERVICECONFIGS_REDISSINGLEINSTANCE"
  utils::Status st;

  template <class T>
  void operator()(std::string_view name, std::string_view, T& v, bool) {
    if (!st.ok()) return;
    // Built from the field names, not the TOML keys: XToken in ZorvCloud is read from
    // SERVICECONFIGS_ZORVCLOUD_XTOKEN. An unset or empty variable leaves the earlier layer's
    // value, so the environment cannot blank a string.
    std::string var = prefix + "_" + Upper(name);
    if constexpr (!kIsLeaf<T>) {
      EnvLayer inner{env, var, {}};
      v.Fields(inner);
      st = inner.st;
    } else {
      const char* raw = (*env)(var.c_str());
      if (raw == nullptr || *raw == '\0') return;  // unset or empty: no change
      std::string_view s(raw);
      if constexpr (std::is_same_v<T, std::string>) {
        v = std::string(s);
      } else if constexpr (std::is_same_v<T, bool>) {
        if (!ParseBool(s, v)) {
          st = utils::Status::Errorf("environment variable {}: \"{}\" is not a boolean", var, s);
        }
      } else {
        int64_t i = 0;
        if (!ParseDecimal(s, i) || !FitsInt<T>(i)) {
          st = utils::Status::Errorf("environment variable {}: \"{}\" is not a decimal integer",
                                     var, s);
        } else {
          v = static_cast<T>(i);
        }
      }
    }
  }
};

// ---- Required checks: the first required field still at its zero value ----

struct RequiredCheck {
  std::string path;
  utils::Status st;

  // Sections are entered whatever their own mark says, so Host in RedisSingleInstance is demanded
  // although the section is passed with false. A zero cannot be told from a missing value: MaxIdle
  // = 0 gives "RedisSingleInstance.MaxIdle is required".
  template <class T>
  void operator()(std::string_view name, std::string_view, T& v, bool required) {
    if (!st.ok()) return;
    std::string where = Join(path, name);
    if constexpr (!kIsLeaf<T>) {
      RequiredCheck inner{where, {}};
      v.Fields(inner);
      st = inner.st;
    } else if (required) {
      bool zero = false;
      if constexpr (std::is_same_v<T, std::string>) zero = v.empty();
      else if constexpr (std::is_same_v<T, bool>) zero = !v;
      else zero = v == 0;
      if (zero) st = utils::Status::Errorf("{} is required", where);
    }
  }
};

utils::Status ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return utils::Status::Errorf("cannot open configuration file {}: {}", path,
                                 std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // The input stream is the one tested: an empty file sets the fail bit on `ss` alone and comes
  // back as empty text, which is valid TOML but not valid JSON.
  if (in.bad()) {
    return utils::Status::Errorf("cannot read configuration file {}: {}", path,
                                 std::strerror(errno));
  }
  out = ss.str();
  return utils::OkStatus();
}

utils::Status LoadToml(ServiceConfigs& out, const std::string& path) {
  std::string text;
  if (auto st = ReadWholeFile(path, text); !st.ok()) return st;
  toml::table tbl;
  try {
    tbl = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return utils::Status::Errorf("cannot parse configuration file {} (line {}, column {}): {}",
                                 path, e.source().begin.line, e.source().begin.column,
                                 e.description());
  }
  // The layer holds a bare pointer to the table, which must outlive the walk. Fields written
  // before a fault stay changed in `out`.
  TomlLayer layer{&tbl, "", {}};
  out.Fields(layer);
  if (!layer.st.ok()) {
    return utils::Status::Errorf("configuration file {}: {}", path, layer.st.message());
  }
  return utils::OkStatus();
}

utils::Status LoadJson(ServiceConfigs& out, const std::string& path) {
  std::string text;
  if (auto st = ReadWholeFile(path, text); !st.ok()) return st;
  nlohmann::json doc;
  try {
    doc = utils::ParseJson(text);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Errorf("cannot parse configuration file {}: {}", path, e.what());
  }
  // The layer looks fields up by name, so an array or a bare value at the top is turned away
  // before the walk.
  if (!doc.is_object()) {
    return utils::Status::Errorf("configuration file {}: the top level must be an object", path);
  }
  JsonLayer layer{&doc, "", {}};
  out.Fields(layer);
  if (!layer.st.ok()) {
    return utils::Status::Errorf("configuration file {}: {}", path, layer.st.message());
  }
  return utils::OkStatus();
}

}  // namespace

// The dot is part of the extension: ".png" passes, "png" does not.
bool IsAllowedImageType(std::string_view ext) {
  for (auto t : AllowedImageType) {
    if (t == ext) return true;
  }
  return false;
}

// Overwrites MasterCodeCRC, so it has to come before the configuration is loaded; called later, it
// would replace the value from the file and the check in getMasterPass would compare the word with
// itself.
void SetMasterCode(std::string word) {
  MasterWord() = std::move(word);
  MasterWordError().clear();
  MasterWordSet() = true;
  CONFIGS.MasterCodeCRC = utils::Crc32Hex(MasterWord());
}

void ReadMasterCode() {
  MasterWord().clear();
  MasterWordSet() = false;
  const char* file = std::getenv(kMasterCodeFileEnv);
  // A named file settles the matter: when it cannot be read, the error is kept and the
  // ZORV_MASTER_CODE variable is not tried. An empty variable counts as unset.
  if (file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
      MasterWordError() = fmt::format("Master code not readable from {} (named by {}): {}.",
                                      file, kMasterCodeFileEnv,
                                      in ? "the file is empty" : std::strerror(errno));
      return;
    }
    // The word is letters only; line ends and surrounding blanks are the editor's.
    size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    SetMasterCode(line.substr(b, e - b));
    return;
  }
  const char* word = std::getenv(kMasterCodeEnv);
  if (word != nullptr && *word != '\0') {
    SetMasterCode(word);
    return;
  }
  MasterWordError() = fmt::format("Master code not given: set {} (a file holding the word) or {}.",
                                  kMasterCodeFileEnv, kMasterCodeEnv);
}

void InitConfigs() { ReadMasterCode(); }

utils::Result<std::string> getMasterPass() {
  if (!MasterWordSet()) {
    return utils::Status::Error(MasterWordError().empty() ? "Master code not given."
                                                          : MasterWordError());
  }
  const std::string& word = MasterWord();
  // The comparison is on text, so a CRC given in the file must be spelled exactly as Crc32Hex
  // writes it.
  if (utils::Crc32Hex(word) != CONFIGS.MasterCodeCRC) {
    return utils::Status::Error("Master code not correct!");
  }
  // Without this test the resize below would silently cut a longer word. A 20-byte word is filled
  // up with 12 zero bytes.
  if (word.size() > 32) {
    return utils::Status::Error("Master code longer than 32 bytes.");
  }
  std::string key = word;
  key.resize(32, '\0');
  return key;
}

utils::Status Load(ServiceConfigs& out, const std::string& path, const EnvLookup& env) {
  // Both suffix tests are case-sensitive on the last four characters.
  if (EndsWith(path, "toml")) {
    if (auto st = LoadToml(out, path); !st.ok()) return st;
  } else if (EndsWith(path, "json")) {
    if (auto st = LoadJson(out, path); !st.ok()) return st;
  }
  EnvLayer envLayer{&env, "SERVICECONFIGS", {}};
  out.Fields(envLayer);
  if (!envLayer.st.ok()) return envLayer.st;
  // Set after the file and the environment, both of which can reach this field, so that it ends up
  // as the path really used.
  out.ConfigFilePath = path;
  // The checks come last so that a required value may be supplied by the environment when the file
  // leaves it out.
  RequiredCheck req{"", {}};
  out.Fields(req);
  return req.st;
}

utils::Status LoadConfigs(const std::string& path) {
  // The pointer from getenv is not kept: EnvLayer copies or parses the text before it asks for the
  // next variable.
  EnvLookup env = [](const char* name) -> const char* { return std::getenv(name); };
  return Load(CONFIGS, path, env);
}

utils::Status DecryptSecrets(ServiceConfigs& c, const std::string& key) {
  // The value is replaced only after deciphering succeeds, so a failure leaves that secret as it
  // was.
  auto decipher = [&](std::string& value) -> bool {
    auto plain = utils::AESDecryptBase64Safe(key, value);
    if (!plain.ok()) return false;
    value = std::move(plain.value());
    return true;
  };
  // Run this once per loaded record, since a second pass would take plain text for enciphered.
  // When a password fails, AccessToken has already been replaced by its plain form.
  if (!decipher(c.AccessToken)) return utils::Status::Error("Decrypt secrets failed.");
  // A blank password is kept as it stands; otherwise the untrimmed value is deciphered.
  if (!IsBlank(c.RedisSingleInstance.Passwd) && !decipher(c.RedisSingleInstance.Passwd)) {
    return utils::Status::Error("Decrypt secrets failed.");
  }
  if (!IsBlank(c.MySQLInstance.Passwd) && !decipher(c.MySQLInstance.Passwd)) {
    return utils::Status::Error("Decrypt secrets failed.");
  }
  return utils::OkStatus();
}

// Needs the loaded record, because the master word is checked against the CRC that the file or the
// environment may have set.
utils::Status DecryptConfigs() {
  auto key = getMasterPass();
  if (!key.ok()) return key.status();
  return DecryptSecrets(CONFIGS, key.value());
}

}  // namespace config
