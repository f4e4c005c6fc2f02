#include "apps/storage/sniff.h"

#include <magic.h>

#include <mutex>
#include <set>

namespace storage {

namespace {

// One libmagic handle for the process: a handle is not safe for two threads at once, and
// a look at 512 bytes is short enough to take turns.
std::mutex g_mu;
magic_t g_magic = nullptr;
bool g_tried = false;

magic_t Handle() {
  if (!g_tried) {
    g_tried = true;
    g_magic = magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR);
    if (g_magic != nullptr && magic_load(g_magic, nullptr) != 0) {
      magic_close(g_magic);
      g_magic = nullptr;
    }
  }
  return g_magic;
}

// Types that keep libmagic's name; text of any other kind is plain text, as browsers treat it.
bool KnownBinaryType(const std::string& t) {
  static const std::set<std::string> exact = {
      "application/pdf",   "application/postscript", "application/zip", "application/x-rar",
      "application/ogg",   "application/wasm",       "application/vnd.ms-fontobject",
      "application/x-rar-compressed"};
  if (exact.count(t)) return true;
  for (const char* p : {"image/", "video/", "audio/", "font/"})
    if (t.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (data.empty()) return "text/plain; charset=utf-8";
  std::string out;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    magic_t m = Handle();
    if (m == nullptr) return "application/octet-stream";
    const char* r = magic_buffer(m, data.data(), data.size());
    if (r == nullptr) return "application/octet-stream";
    out = r;
  }
  // "type/sub; charset=enc"
  std::string type = out, charset;
  if (size_t semi = out.find(';'); semi != std::string::npos) {
    type = out.substr(0, semi);
    if (size_t cs = out.find("charset=", semi); cs != std::string::npos) charset = out.substr(cs + 8);
  }
  if (type == "application/gzip" || type == "application/x-gzip") return "application/x-gzip";
  if (KnownBinaryType(type)) return type;
  if (charset == "binary" || type == "application/octet-stream" || charset.empty()) {
    return "application/octet-stream";
  }
  std::string cs = "utf-8";
  if (charset == "utf-16be" || charset == "utf-16le") cs = charset;
  if (type == "text/html" || type == "text/xml") return type + "; charset=" + cs;
  return "text/plain; charset=" + cs;
}

}  // namespace storage
