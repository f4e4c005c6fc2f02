#include "testsupport/fake_ambry.h"

#include <ctime>

#include "web/context.h"

namespace testsupport {

FakeAmbry::FakeAmbry() = default;

// http_ is declared ahead of the mutex and the maps and so is destroyed after them; the server has
// to be stopped here, while the state its handler uses still exists.
FakeAmbry::~FakeAmbry() { Stop(); }

utils::Status FakeAmbry::Start() { return http_.Start(); }

void FakeAmbry::Stop() {
  HoldPosts(false);
  http_.Stop();
}

void FakeAmbry::HoldPosts(bool on) {
  {
    std::lock_guard l(holdMu_);
    hold_ = on;
  }
  holdCv_.notify_all();
}

size_t FakeAmbry::HeldPosts() const {
  std::lock_guard l(holdMu_);
  return held_;
}

uint16_t FakeAmbry::Port() const { return http_.Port(); }

void FakeAmbry::FailWith(Op op, int status, std::string body) {
  std::lock_guard l(mu_);
  faults_[op] = {status, std::move(body)};
}
void FakeAmbry::SetLocation(Location loc) {
  std::lock_guard l(mu_);
  location_ = loc;
}
void FakeAmbry::OmitInfoHeader(std::string h) {
  std::lock_guard l(mu_);
  omitInfo_.insert(std::move(h));
}
void FakeAmbry::OverrideInfoHeader(std::string h, std::string v) {
  std::lock_guard l(mu_);
  overrideInfo_[std::move(h)] = std::move(v);
}
void FakeAmbry::SetHealthBody(std::string b) {
  std::lock_guard l(mu_);
  healthBody_ = std::move(b);
}
// Puts the reply settings back to their initial values. Stored blobs, the request log and the
// discard and record switches stay as they are.
void FakeAmbry::ClearFaults() {
  std::lock_guard l(mu_);
  faults_.clear();
  location_ = Location::kNormal;
  omitInfo_.clear();
  overrideInfo_.clear();
  healthBody_ = "GOOD";
}

// Call with mu_ held, because seq_ is a plain counter. The decimal counter follows a prefix of
// fixed length (6 + 16 characters), so two ids of one instance can't be equal.
std::string FakeAmbry::NewId() {
  // Ambry ids are URL-safe Base64 texts; these only need to be unique and path-safe.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t n = ++seq_ * 0x9E3779B97F4A7C15ull ^ uint64_t(reinterpret_cast<uintptr_t>(this));
  std::string id = "AAYQAQ";
  for (int i = 0; i < 16; ++i) {
    id.push_back(kAlphabet[n & 63]);
    // Rotates by the six bits just used. Eight characters use up 48 of the 64 bits, so the counter
    // is mixed in again after the eighth.
    n = (n >> 6) | (n << 58);
    if (i == 7) n ^= seq_ * 0xBF58476D1CE4E5B9ull;
  }
  return id + std::to_string(seq_);
}

std::string FakeAmbry::Seed(std::string content) {
  std::lock_guard l(mu_);
  std::string id = NewId();
  Blob b;
  b.size = int64_t(content.size());
  b.content = std::move(content);
  b.serviceId = "seed";
  b.contentType = "application/octet-stream";
  blobs_[id] = std::make_shared<const Blob>(std::move(b));
  return id;
}

std::optional<FakeAmbry::Blob> FakeAmbry::Get(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return std::nullopt;
  return *it->second;
}
bool FakeAmbry::Has(const std::string& id) const {
  std::lock_guard l(mu_);
  return blobs_.count(id) != 0;
}
size_t FakeAmbry::BlobCount() const {
  std::lock_guard l(mu_);
  return blobs_.size();
}
std::vector<RecordedRequest> FakeAmbry::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
void FakeAmbry::ClearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

void FakeAmbry::Serve(web::Context& c) {
  RecordedRequest req = Record(c, true);
  const std::string path = req.path;
  const std::string method = req.method;
  Op op;
  std::string id;
  if (method == "POST" && path == "/") {
    op = Op::kPost;
  } else if (method == "GET" && path == "/healthCheck") {
    op = Op::kHealth;
  } else if (path.size() > 1 && path[0] == '/') {
    std::string rest = path.substr(1);
    size_t slash = rest.find('/');
    id = rest.substr(0, slash);
    std::string sub = slash == std::string::npos ? "" : rest.substr(slash);
    if (method == "GET" && sub.empty()) op = Op::kGet;
    else if (method == "GET" && sub == "/BlobInfo") op = Op::kBlobInfo;
    else if (method == "GET" && sub == "/UserMetadata") op = Op::kUserMetadata;
    else if (method == "DELETE" && sub.empty()) op = Op::kDelete;
    else {
      c.String(400, "bad request");
      return;
    }
  } else {
    c.String(400, "bad request");
    return;
  }

  if (op == Op::kPost) {
    std::unique_lock h(holdMu_);
    ++held_;
    holdCv_.wait(h, [&] { return !hold_; });
    --held_;
  }
  std::unique_lock l(mu_);
  std::string body = std::move(req.body);
  if (recordBodies_) req.body = body;
  requests_.push_back(std::move(req));
  const RecordedRequest& r = requests_.back();
  if (auto f = faults_.find(op); f != faults_.end()) {
    int status = f->second.first;
    std::string fb = f->second.second;
    l.unlock();
    c.String(status, fb);
    return;
  }

  switch (op) {
    case Op::kHealth: {
      std::string hb = healthBody_;
      l.unlock();
      c.String(200, hb);
      return;
    }
    case Op::kPost: {
      // The blob server wants its three required headers and a size that matches the body.
      auto size = r.Header("x-ambry-blob-size");
      if (!size || !r.Header("x-ambry-service-id") || !r.Header("x-ambry-content-type")) {
        l.unlock();
        c.String(400, "missing required header");
        return;
      }
      if (*size != std::to_string(r.bodySize)) {
        l.unlock();
        c.String(400, "x-ambry-blob-size does not match the content");
        return;
      }
      Blob b;
      b.size = int64_t(r.bodySize);
      if (!discard_) b.content = std::move(body);
      b.serviceId = *r.Header("x-ambry-service-id");
      b.contentType = *r.Header("x-ambry-content-type");
      b.ownerId = r.Header("x-ambry-owner-id").value_or("");
      b.ttl = r.Header("x-ambry-ttl").value_or("-1");
      b.isPrivate = r.Header("x-ambry-private").value_or("false");
      char date[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      b.creationTime = date;
      for (const auto& [k, v] : r.headers)
        if (k.size() > 11 && EqualFold(std::string_view(k).substr(0, 11), "x-ambry-um-")) b.userMeta[k] = v;
      std::string newId = NewId();
      blobs_[newId] = std::make_shared<const Blob>(std::move(b));
      Location loc = location_;
      ++posts_;
      l.unlock();
      if (loc == Location::kNormal) c.SetHeader("Location", "/" + newId);
      else if (loc == Location::kEmpty) c.SetHeader("Location", "");
      else if (loc == Location::kSlashOnly) c.SetHeader("Location", "/");
      c.Status(201);
      return;
    }
    default:
      break;
  }

  auto it = blobs_.find(id);
  if (it == blobs_.end()) {
    l.unlock();
    c.String(404, "Not Found");
    return;
  }
  switch (op) {
    case Op::kGet: {
      std::shared_ptr<const Blob> blob = it->second;
      l.unlock();
      c.Data(200, "application/octet-stream", blob->content);
      return;
    }
    case Op::kBlobInfo: {
      const Blob& b = *it->second;
      std::vector<std::pair<std::string, std::string>> hs = {
          {"x-ambry-blob-size", std::to_string(b.size)}, {"x-ambry-service-id", b.serviceId},
          {"x-ambry-creation-time", b.creationTime},     {"x-ambry-private", b.isPrivate},
          {"x-ambry-content-type", b.contentType},       {"x-ambry-owner-id", b.ownerId},
          {"x-ambry-ttl", b.ttl}};
      for (auto& [k, v] : b.userMeta) hs.emplace_back(k, v);
      std::set<std::string> omit = omitInfo_;
      auto over = overrideInfo_;
      l.unlock();
      for (auto& [k, v] : hs) {
        if (omit.count(k)) continue;
        auto o = over.find(k);
        c.SetHeader(k, o == over.end() ? v : o->second);
      }
      c.Status(200);
      return;
    }
    case Op::kUserMetadata: {
      auto um = it->second->userMeta;
      l.unlock();
      for (auto& [k, v] : um) c.SetHeader(k, v);
      c.Status(200);
      return;
    }
    case Op::kDelete: {
      blobs_.erase(it);
      ++deletes_;
      l.unlock();
      c.Status(202);
      return;
    }
    default:
      l.unlock();
      c.String(500, "unexpected");
  }
}

}  // namespace testsupport
