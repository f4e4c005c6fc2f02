#include "apps/live/anchor/anchor.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "cons/cons.h"
#include "drivers/sqldb.h"
#include "models/models.h"
#include "utils/log.h"
#include "web/middleware.h"

namespace anchor {

namespace {

// Largest value of a LONGBLOB column.
constexpr uint64_t kLongBlobMax = (1ull << 32) - 1;
// Bytes of one anchor statement besides the blob (statement, file name, room, ids).
constexpr uint64_t kStatementBytes = 64ull << 10;

std::atomic<uint64_t> gSetting{0};
std::atomic<uint64_t> gServerCap{0};  // 0: not known yet

// The configuration's anchor size limit, when the configuration carries one.
template <class Configs>
uint64_t ConfiguredLimit(const Configs& c) {
  if constexpr (requires { c.ZorvSyncAnchorMaxSize; }) {
    return c.ZorvSyncAnchorMaxSize > 0 ? static_cast<uint64_t>(c.ZorvSyncAnchorMaxSize) : 0;
  } else {
    return 0;
  }
}

// One lock per application and room, held across the check-then-write of an upload, so two
// uploads for the same room in this process never both insert.
class RoomLocks {
  using Key = std::pair<int64_t, std::string>;
  struct Entry {
    std::mutex m;
    int users = 0;
  };

 public:
  class Guard {
   public:
    Guard(RoomLocks& owner, Key key) : owner_(owner), key_(std::move(key)) {
      entry_ = owner_.acquire(key_);
      entry_->m.lock();
    }
    ~Guard() {
      entry_->m.unlock();
      owner_.release(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RoomLocks& owner_;
    Key key_;
    Entry* entry_;
  };

 private:
  Entry* acquire(const Key& key) {
    std::lock_guard l(mu_);
    auto& e = entries_[key];
    if (!e) e = std::make_unique<Entry>();
    ++e->users;
    return e.get();
  }
  void release(const Key& key) {
    std::lock_guard l(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
  }

  std::mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
};

RoomLocks& Locks() {
  static RoomLocks locks;
  return locks;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a stray byte).
size_t Rune(std::string_view s, size_t i, char32_t& r) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    r = (char32_t(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    r = (char32_t(c & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  r = 0xFFFD;
  return 1;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The value of a form key: the body's first, else the query's.
std::string BodyValue(web::Context& c, std::string_view key) {
  std::string v = c.PostFormValue(key);
  if (!v.empty()) return v;
  return c.Query(key);
}

// A refusal for size: the bare status, also when the body reader had begun an answer.
void TooLarge(web::Context& c) {
  if (c.Written()) return;  // the body reader has answered (bare, see UploadLimit)
  c.CloseAfterReply();
  c.Status(413);
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The route segments of the query and download routes, checked. False: answered 400.
bool RoomOf(web::Context& c, int64_t* app, std::string* room) {
  const std::string appText = c.Param("app");
  *room = c.Param("room");
  if (IsBlank(appText) || IsBlank(*room) || !ParseAppId(appText, app)) {
    c.Status(400);
    return false;
  }
  return true;
}

struct QueryAnswer {
  bool is_empty = true;
  template <class F>
  void JsonFields(F& f) const {
    f("is_empty", is_empty);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// helpers

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += Rune(s, i, r);
    if (!IsSpace(r)) return false;
  }
  return true;
}

bool ParseAppId(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------------------
// size limit

void SetMaxUploadBytes(uint64_t n) { gSetting.store(n); }

uint64_t MaxUploadBytesSetting() {
  uint64_t n = gSetting.load();
  if (n == 0) n = ConfiguredLimit(config::CONFIGS);
  if (n == 0) n = kDefaultMaxUploadBytes;
  return n;
}

void ResetServerLimit() { gServerCap.store(0); }

uint64_t MaxUploadBytes() {
  uint64_t limit = std::min(MaxUploadBytesSetting(), kLongBlobMax);
  uint64_t cap = gServerCap.load();
  if (cap == 0 && drivers::SQLDB) {
    // One statement carries the whole blob: the server refuses packets above this.
    auto packet = drivers::SQLDB->SelectInt("select @@max_allowed_packet");
    if (packet.ok() && *packet > 0) {
      const auto p = static_cast<uint64_t>(*packet);
      cap = p > kStatementBytes ? p - kStatementBytes : 1;
      gServerCap.store(cap);
    }
  }
  if (cap != 0) limit = std::min(limit, cap);
  return limit;
}

namespace {

// Makes a 413 reply bare: the body reader answers an oversized body itself, with a text;
// this route answers it with the status alone, like its other refusals.
class BareTooLargeWriter : public web::ResponseWriter {
 public:
  explicit BareTooLargeWriter(std::shared_ptr<web::ResponseWriter> inner) : inner_(std::move(inner)) {}
  web::Fields& Header() override { return inner_->Header(); }
  void WriteHeader(int status) override {
    if (!inner_->Written()) bare_ = status == 413;
    inner_->WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (!inner_->Written()) WriteHeader(200);
    if (bare_) {
      strip();
      return !inner_->Failed();
    }
    return inner_->Write(data);
  }
  bool Flush() override {
    if (bare_) strip();
    return inner_->Flush();
  }
  bool Finish() override {
    if (bare_) strip();
    return inner_->Finish();
  }
  int Status() const override { return inner_->Status(); }
  bool Written() const override { return inner_->Written(); }
  bool Committed() const override { return inner_->Committed(); }
  uint64_t Size() const override { return bare_ ? 0 : inner_->Size(); }
  bool Failed() const override { return inner_->Failed(); }
  bool Reset() override {
    if (!inner_->Reset()) return false;
    bare_ = false;
    return true;
  }
  // Puts the bare headers in place before anyone else finishes the reply.
  void Settle() {
    if (bare_) strip();
  }

 private:
  void strip() {
    if (inner_->Committed()) return;
    web::DropBodyHeaders(inner_->Header());
    inner_->Header().set(boost::beast::http::field::content_length, "0");
  }
  std::shared_ptr<web::ResponseWriter> inner_;
  bool bare_ = false;
};

}  // namespace

web::Middleware UploadLimit() {
  return [](web::Context& c, const std::function<void()>& next) {
    const uint64_t limit = MaxUploadBytes();
    c.Set("anchor.limit", limit);
    c.SetBodyLimit(limit + kFormOverheadBytes);
    auto bare = std::make_shared<BareTooLargeWriter>(c.WriterPtr());
    c.SetWriter(bare);
    next();
    bare->Settle();
  };
}

// ---------------------------------------------------------------------------------------
// routes

void QuerySeriesMapService(web::Context& c) {
  int64_t app = 0;
  std::string room;
  if (!RoomOf(c, &app, &room)) return;
  models::SyncAnchor a;
  a.AppId = app;
  a.RoomName = room;
  auto exists = a.Exists();
  if (!exists.ok()) {
    // Not knowing is no answer: "empty" would send the devices off to upload a new anchor.
    utils::LogError("query anchor of app {} room {}: {}", app, room, exists.message());
    c.Status(500);
    return;
  }
  cons::WriteJsonData(c, cons::STATUS_OK, QueryAnswer{!*exists});
}

void UploadSeriesMapService(web::Context& c) {
  if (utils::Status st = c.ParseMultipartForm(); !st.ok()) {
    if (c.BodyTooLarge()) {
      TooLarge(c);
      return;
    }
    utils::LogError("{}", st.message());
    c.Status(400);
    return;
  }
  const std::string appText = BodyValue(c, "app");
  const std::string room = BodyValue(c, "room");
  if (IsBlank(appText) || IsBlank(room)) {
    utils::LogError("app or room_name is empty.");
    c.Status(400);
    return;
  }
  int64_t app = 0;
  if (!ParseAppId(appText, &app)) {
    c.Status(400);
    return;
  }
  const std::string fileName = std::to_string(UnixSeconds()) + ".bat";

  const web::FormFile* part = c.FormFile("uploadfile");
  if (!part) {
    utils::LogError("http: no such file");
    c.Status(400);
    return;
  }
  uint64_t limit = MaxUploadBytes();
  if (const std::any* v = c.Get("anchor.limit")) limit = std::any_cast<uint64_t>(*v);
  if (part->size > limit) {
    TooLarge(c);
    return;
  }

  models::SyncAnchor a;
  a.AppId = app;
  a.RoomName = room;
  a.FileName = fileName;
  {
    std::ifstream in(part->path, std::ios::binary);
    if (!in) {
      utils::LogError("open {}: {}", part->path, std::strerror(errno));
      c.Status(500);
      return;
    }
    a.File.resize(part->size);
    if (part->size > 0 && !in.read(a.File.data(), static_cast<std::streamsize>(part->size))) {
      utils::LogError("read {}: unexpected EOF", part->path);
      c.Status(500);
      return;
    }
  }
  a.FileSize = static_cast<int64_t>(a.File.size());
  a.CreateTime = models::NowRFC3339();

  // The check and the write of one room run one at a time in this process; the table's
  // unique key refuses a second row from anywhere else.
  RoomLocks::Guard guard(Locks(), {app, room});
  auto exists = a.Exists();
  if (!exists.ok()) {
    utils::LogError("save error :{}", exists.message());
    c.Status(500);
    return;
  }
  utils::Status st;
  if (*exists) {
    utils::LogDebug("appid: {} roomName: {} exists,update it", app, room);
    st = a.Update();
  } else {
    utils::LogDebug("appid {} roomName {} not exists,insert it", app, room);
    st = a.Save();
  }
  if (!st.ok()) {
    utils::LogError("save error :{}", st.message());
    c.Status(500);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void DownloadSeriesMapService(web::Context& c) {
  {
    const std::string line = fmt::format("app {}, room {} \n", c.Param("app"), c.Param("room"));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  int64_t app = 0;
  std::string room;
  if (!RoomOf(c, &app, &room)) return;
  models::SyncAnchor a;
  a.AppId = app;
  a.RoomName = room;
  auto name = a.FindFileName();
  if (!name.ok()) {
    utils::LogError("query 'anchor.FindFileName()'.");
    c.Status(500);
    return;
  }
  if (utils::Status st = a.QueryByAppAndRoom(); !st.ok()) {
    // An empty body would pass for an empty anchor.
    utils::LogError("load anchor of app {} room {}: {}", app, room, st.message());
    c.Status(500);
    return;
  }
  utils::LogDebug("down file {}", a.FileName);
  c.SetHeader("Content-Disposition", "filename=\"" + web::HeaderSafeName(*name) + "\"");
  c.Data(200, "application/octet-stream", a.File);
}

}  // namespace anchor
