#include "management/pins.h"

#include <map>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "management/portal.h"
#include "utils/codec.h"
#include "utils/localip.h"
#include "utils/log.h"

namespace management {

namespace {

utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("database not initialised");
  return drivers::SQLDB;
}

// "sha256//" + Base64 of the SHA-256 of the DER SubjectPublicKeyInfo of a PEM certificate.
utils::Result<std::string> PinOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return utils::Status::Error("portal certificate: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return utils::Status::Error("portal certificate: not a PEM certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) return utils::Status::Error("portal certificate: no public key");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return utils::Status::Error("portal certificate: digest failed");
  return "sha256//" + utils::Base64Encode(std::string(reinterpret_cast<char*>(md), mdLen));
}

}  // namespace

utils::Result<std::string> ReadPortalPin(const std::string& ip, std::chrono::milliseconds timeout) {
  if (!utils::ValidIP4(ip)) return utils::Status::Errorf("read portal key of {}: not an IPv4 address", ip);
  std::string url = "https://" + ip;
  if (uint16_t port = PortalPort(ip); port != 0) url += ":" + std::to_string(port);
  url += "/";
  CURL* e = curl_easy_init();
  if (!e) return utils::Status::Error("read portal key: curl init failed");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // The handshake alone: no request, so no credentials, reaches whoever answers.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);  // portals are self-signed: the key is what counts
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  CURLcode rc = curl_easy_perform(e);
  utils::Result<std::string> out = utils::Status::Errorf("read portal key of {}: no certificate presented", ip);
  if (rc != CURLE_OK) {
    out = utils::Status::Errorf("read portal key of {}: {}", ip, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else {
    struct curl_certinfo* ci = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
      for (struct curl_slist* s = ci->certinfo[0]; s; s = s->next) {  // the leaf comes first
        std::string_view field(s->data);
        if (field.substr(0, 5) == "Cert:") {
          out = PinOfPem(std::string(field.substr(5)));
          break;
        }
      }
    }
  }
  curl_easy_cleanup(e);
  return out;
}

utils::Result<std::string> StoredPin(const std::string& ip) {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectStr("select pin from biz_device_pin where ip = ?", ip);
}

utils::Result<std::string> RecordPin(const std::string& ip, const std::string& pin) {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Exec("insert ignore into biz_device_pin (ip, pin) values (?, ?)", ip, pin);
  if (!n.ok()) return n.status();
  auto held = StoredPin(ip);
  if (!held.ok()) return held.status();
  if (held->empty()) return utils::Status::Errorf("pin of {} not stored", ip);
  return held;
}

utils::Status DropPinIfUnused(const std::string& ip) {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Exec(
      "delete from biz_device_pin where ip = ? and not exists (select 1 from biz_device where ip = ?)", ip, ip);
  return n.ok() ? utils::OkStatus() : n.status();
}

bool IsPinMismatch(const utils::Status& st) {
  return !st.ok() && st.message().find("pinned public key") != std::string::npos;
}

namespace {
constexpr std::string_view kRefusal = "presents another key than the one pinned";
}  // namespace

bool IsPinRefusal(const utils::Status& st) {
  return !st.ok() && st.message().find(kRefusal) != std::string::npos;
}

utils::Status PinMismatchError(const std::string& ip, const std::string& pinned, const std::string& presented) {
  return utils::Status::Errorf(
      "device {}: the portal {} for its address (pinned {}, presented {}); if the device was re-imaged, delete it and pair it again (deleting the address's "
      "last device drops its pin)",
      ip, kRefusal, pinned, presented.empty() ? "unknown" : presented);
}

void NotePinState(const std::string& ip, const std::string& state, const std::string& message) {
  static std::mutex mu;
  static std::map<std::string, std::string>* last = new std::map<std::string, std::string>;
  {
    std::lock_guard<std::mutex> l(mu);
    auto& seen = (*last)[ip];
    if (seen == state) return;
    seen = state;
  }
  if (!message.empty()) utils::LogWarn("{}", message);
}

}  // namespace management
