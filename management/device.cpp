#include "management/device.h"

#include <algorithm>
#include <set>
#include <thread>

#include "management/application.h"
#include "management/portal.h"
#include "management/tasks.h"
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "config/config.h"
#include "utils/codec.h"

namespace management {

namespace {
utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("database not initialised");
  return drivers::SQLDB;
}
}  // namespace

namespace {

constexpr std::string_view kSealedPrefix = "enc1:";
constexpr size_t kNonceBytes = 12, kTagBytes = 16;
// Binds the key to its one use: the same master code word keys the configuration's secrets.
constexpr std::string_view kPasswordKeyInfo = "zorv device portal password v1";

// The 32-byte key of the stored passwords, derived from the master code word (HKDF-SHA-256).
utils::Result<std::string> PasswordKey() {
  auto master = config::getMasterPass();
  if (!master.ok()) return master.status();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return utils::Status::Error("device password key: no HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return utils::Status::Error("device password key: out of memory");
  std::string key(32, '\0');
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master->data(), master->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kPasswordKeyInfo.data()),
                                        kPasswordKeyInfo.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return utils::Status::Error("device password key: derivation failed");
  return key;
}

// AES-256-GCM of `plain`: nonce, cipher text and tag; `open` reverses it (a wrong key or a
// changed byte fails the tag).
utils::Result<std::string> Gcm(const std::string& key, std::string_view in, bool seal) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return utils::Status::Error("device password: out of memory");
  std::string nonce(kNonceBytes, '\0'), out;
  std::string_view body = in;
  if (seal) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(nonce.size())) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return utils::Status::Error("device password: no random bytes");
    }
  } else {
    nonce = std::string(in.substr(0, kNonceBytes));
    body = in.substr(kNonceBytes, in.size() - kNonceBytes - kTagBytes);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  bool ok = (seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv)
                  : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv)) == 1;
  std::string text(body.size() + 16, '\0');
  int n = 0, fin = 0;
  if (ok)
    ok = (seal ? EVP_EncryptUpdate : EVP_DecryptUpdate)(ctx, reinterpret_cast<unsigned char*>(text.data()), &n,
                                                        reinterpret_cast<const unsigned char*>(body.data()),
                                                        int(body.size())) == 1;
  if (ok && !seal) {
    std::string tag(in.substr(in.size() - kTagBytes));
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) == 1;
  }
  if (ok)
    ok = (seal ? EVP_EncryptFinal_ex : EVP_DecryptFinal_ex)(ctx, reinterpret_cast<unsigned char*>(text.data()) + n,
                                                            &fin) == 1;
  text.resize(ok ? size_t(n + fin) : 0);
  std::string tag(kTagBytes, '\0');
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return utils::Status::Error("device password: stored form does not decipher");
  if (seal) out = nonce + text + tag;
  else out = std::move(text);
  return out;
}

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

size_t StoredPasswordLength(size_t plainBytes) {
  const size_t raw = kNonceBytes + plainBytes + kTagBytes;
  return kSealedPrefix.size() + (raw * 4 + 2) / 3;  // URL-safe Base64 without padding
}

utils::Status CheckCredentialSizes(const std::string& user, const std::string& password) {
  if (Utf8Chars(user) > kMaxUsernameChars)
    return utils::Status::Errorf("username longer than {} characters", kMaxUsernameChars);
  if (StoredPasswordLength(password.size()) > kPasswordColumnWidth)
    return utils::Status::Errorf("password longer than {} bytes", MaxPasswordBytes());
  return utils::OkStatus();
}

size_t MaxPasswordBytes() {
  size_t n = 0;
  while (StoredPasswordLength(n + 1) <= kPasswordColumnWidth) ++n;
  return n;
}

utils::Result<std::string> StorePassword(const std::string& plain) {
  auto key = PasswordKey();
  if (!key.ok()) return key.status();
  auto sealed = Gcm(*key, plain, true);
  if (!sealed.ok()) return sealed.status();
  return std::string(kSealedPrefix) + utils::Base64EncodeSafe(*sealed);
}

utils::Result<std::string> OpenPassword(const std::string& stored) {
  if (stored.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0) {
    // The older form: URL-safe Base64 of the bytes (its alphabet has no ":").
    auto plain = utils::Base64DecodeSafe(stored);
    if (!plain.ok()) return utils::Status::Error("device password: stored form does not decode");
    return plain;
  }
  auto raw = utils::Base64DecodeSafe(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!raw.ok() || raw->size() < kNonceBytes + kTagBytes)
    return utils::Status::Error("device password: stored form does not decode");
  auto key = PasswordKey();
  if (!key.ok()) return key.status();
  return Gcm(*key, *raw, false);
}

utils::Status Device::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  Device d;
  if (auto st = (*db)->SelectOne(d, "select * from biz_device where id = ?", Id); !st.ok()) return st;
  auto plain = OpenPassword(d.Password);
  if (!plain.ok()) return plain.status();
  d.Password = std::move(*plain);
  d.Info = Info;
  *this = std::move(d);
  return utils::OkStatus();
}

// Looks up by IP and ignores Id. A caller that wants to reach the portal afterwards still needs
// Get, since the password is not decoded here.
utils::Result<bool> Device::IsPaired() {
  auto db = DB();
  if (!db.ok()) return db.status();
  Device d;
  utils::Status st = (*db)->SelectOne(d, "select * from biz_device where ip = ?", IP);
  if (drivers::IsNoRows(st)) return false;
  if (!st.ok()) return st;
  d.Info = Info;
  *this = std::move(d);
  return true;
}

// A record filled by Get holds the plain password and must go through StorePassword again before
// it is inserted.
utils::Status Device::Insert() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*this);
}

utils::Result<std::string> Device::Address() const {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectStr("select ip from biz_device where id = ?", Id);
}

utils::Status Device::Delete() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Delete(*this);
  return n.ok() ? utils::OkStatus() : n.status();
}

utils::Status Devices::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(List, "select * from biz_device");
}

// The stable sort keeps devices whose Status texts are equally long in the order they had before.
void Devices::Sort() { std::stable_sort(List.begin(), List.end(), Less); }

int64_t Devices::GetRealCount() {
  if (!Get().ok()) return -1;
  std::set<std::string> seen;
  // The set folds duplicates, so two rows with the same address and name count as one device.
  for (const auto& d : List) seen.insert(d.IP + "_" + d.DeviceName);
  return static_cast<int64_t>(seen.size());
}

utils::Status Devices::GetAppStateByAppId(int64_t appId) {
  if (auto st = Get(); !st.ok()) return st;
  ForEachDevice(List.size(), [this, appId](size_t i) {
    GuardedTask("app states", List[i].IP, [&] {
      // Each task writes only the Info of its own list element.
      management::Device dev;
      dev.Id = List[i].Id;
      if (!dev.Get().ok()) return;
      Sender s;
      s.New(dev);
      Applications apps;
      if (!apps.Get().ok()) return;
      if (!s.ListRunningProcesses().ok()) return;
      auto procs = DecodeProcesses(s.RespData);
      if (!procs.ok()) return;
      for (const auto& p : procs->List) {
        if (!p.IsRunning) continue;
        const std::string key = p.AppName + "_" + p.Version.Text();
        for (auto& a : apps.List)
          if (a.AppName + "_" + a.Version == key) a.State = kStateRunning;
      }
      if (!s.ListApps().ok()) return;
      auto installed = DecodeApp(s.RespData);
      if (!installed.ok()) return;
      for (const auto& p : installed->InstalledPackages) {
        const std::string key = p.Name + "_" + p.Version.Text();
        for (auto& a : apps.List) {
          if (a.AppName + "_" + a.Version != key) continue;
          a.Detail = utils::JsonEncode(p);
          if (a.State != kStateRunning) a.State = kStateInstalled;
        }
      }
      for (const auto& a : apps.List) {
        if (a.AppId != appId) continue;
        List[i].Info.AppState = a.State;
        List[i].Info.AppName = a.AppName;
        List[i].Info.AppDetail = a.Detail;
      }
    }, [] {});
  });
  return utils::OkStatus();
}

}  // namespace management
