// A small HTTP client for the service's tests (libcurl): form and multipart posts, headers,
// ranges, and a download that hangs up midway.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brellmoxtest {

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // curl's error when the transfer failed
};

struct Part {
  Part(std::string n, std::string v, bool f = false, std::string fn = "")
      : name(std::move(n)), value(std::move(v)), file(f), filename(std::move(fn)) {}
  std::string name;
  std::string value;     // a field's value, or a file's path
  bool file = false;
  std::string filename;  // for a file: the name sent ("" = the path's base name)
};

namespace detail {
inline size_t Body(char* p, size_t s, size_t n, void* u) {
  auto* r = static_cast<std::pair<std::string*, long>*>(u);
  r->first->append(p, s * n);
  // Hang up once `second` bytes arrived (0 = never).
  if (r->second > 0 && static_cast<long>(r->first->size()) >= r->second) return 0;
  return s * n;
}
inline size_t Head(char* p, size_t s, size_t n, void* u) {
  auto* h = static_cast<std::map<std::string, std::string>*>(u);
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*h)[k] = v;
  }
  return s * n;
}
}  // namespace detail

// method "GET" or "POST"; `form` is a URL-encoded body when not empty; `parts` a multipart one.
inline Reply Request(const std::string& method, const std::string& url, const std::string& form = "",
                     const std::vector<Part>& parts = {},
                     const std::vector<std::string>& headers = {}, long hangUpAfter = 0) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  std::pair<std::string*, long> sink{&r.body, hangUpAfter};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &detail::Body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &detail::Head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_mime* mime = nullptr;
  if (!parts.empty()) {
    mime = curl_mime_init(c);
    for (const auto& p : parts) {
      curl_mimepart* mp = curl_mime_addpart(mime);
      curl_mime_name(mp, p.name.c_str());
      if (p.file) {
        curl_mime_filedata(mp, p.value.c_str());
        if (!p.filename.empty()) curl_mime_filename(mp, p.filename.c_str());
      } else {
        curl_mime_data(mp, p.value.data(), p.value.size());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (mime) curl_mime_free(mime);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

inline Reply Post(const std::string& url, const std::string& form = "") { return Request("POST", url, form); }
inline Reply PostParts(const std::string& url, const std::vector<Part>& parts) {
  return Request("POST", url, "", parts);
}

inline std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

}  // namespace brellmoxtest
