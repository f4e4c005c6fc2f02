/*
 * Runs a loopback HTTP server that gives tests canned replies and keeps a set of blocks by hash. A
 * request enters through Serve, which logs it, checks the token, looks for a scripted answer or
 * handler, then falls back to the built-in block paths and last to a 404. mu_ guards the scripts,
 * logs, settings and in-memory blocks, and is released before a reply is written or a handler
 * runs. blockDir_ is read without that lock, so the block folder has to be chosen before Start.
 */
#include "testsupport/fake_cloud.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "utils/codec.h"
#include "utils/files.h"
#include "web/context.h"

namespace testsupport {

// `dataJson` is pasted in as it stands, so it has to be valid JSON already; only `msg` is quoted
// and escaped here. dump() throws when `msg` is not valid UTF-8.
std::string Envelope(int code, const std::string& msg, const std::string& dataJson) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":" + nlohmann::json(msg).dump() +
         ",\"data\":" + dataJson + "}";
}

std::string GzipMembers(const std::string& content, size_t members) {
  if (members == 0) members = 1;
  std::string out;
  // Rounded up so that the pieces cover the content: 10 bytes in 3 members gives a step of 4 and
  // pieces of 4, 4 and 2.
  size_t step = (content.size() + members - 1) / members;
  if (step == 0) step = 1;
  size_t pos = 0;
  for (size_t i = 0; i < members; ++i) {
    std::string_view piece;
    // Past the end the piece stays empty but still becomes a member, so the count holds: 5 bytes
    // in 4 members gives 2, 2, 1 and 0.
    if (pos < content.size()) piece = std::string_view(content).substr(pos, step);
    pos += piece.size();
    out += utils::GZEncode(piece).value();
  }
  return out;
}

namespace {

// A block's file name is its hash: only hex digits, so no name leaves the folder.
bool BlockFileName(const std::string& hash) {
  // With an empty name the path built from it would be the folder itself.
  if (hash.empty() || hash.size() > 128) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

FakeCloud::FakeCloud() = default;

// http_ is declared first and so destroyed last. Without this Stop it could still be calling Serve
// when the mutex and the maps are already gone.
FakeCloud::~FakeCloud() { Stop(); }

utils::Status FakeCloud::Start(uint16_t port) { return http_.Start(port); }

void FakeCloud::Stop() { http_.Stop(); }

uint16_t FakeCloud::Port() const { return http_.Port(); }

std::string FakeCloud::BaseURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeCloud::Script(const std::string& method, const std::string& path, Answer a) {
  ScriptSequence(method, path, {std::move(a)});
}

// Replaces whatever the pair had, a handler included, and starts again at the first answer. An
// empty list acts like no script at all: Serve goes on to the built-in paths.
void FakeCloud::ScriptSequence(const std::string& method, const std::string& path, std::vector<Answer> as) {
  std::lock_guard l(mu_);
  Script_& s = scripts_[{method, path}];
  s.answers = std::move(as);
  s.next = 0;
  s.handler = nullptr;
}

void FakeCloud::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(mu_);
  Script_& s = scripts_[{method, path}];
  s.answers.clear();
  s.handler = std::move(h);
}

// A built-in block path goes back to its own behaviour, other paths to the 404.
void FakeCloud::Unscript(const std::string& method, const std::string& path) {
  std::lock_guard l(mu_);
  scripts_.erase({method, path});
}

std::vector<RecordedRequest> FakeCloud::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeCloud::Requests(const std::string& path) const {
  std::lock_guard l(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeCloud::SetKeepBodies(bool on) {
  std::lock_guard l(mu_);
  keepBodies_ = on;
}

void FakeCloud::SetRecording(bool on) {
  std::lock_guard l(mu_);
  recording_ = on;
}

void FakeCloud::ClearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

utils::Status FakeCloud::SetBlockFolder(const std::string& dir) {
  if (utils::Status st = utils::MkdirAll(dir, 0700); !st.ok()) return st;
  // From here on the block methods look only on disk; blocks put in memory earlier are no longer
  // found. If the folder could not be made, the store stays in memory.
  blockDir_ = dir;
  return utils::OkStatus();
}

// With a block folder the blocks live only on disk, written once under their hash and never
// changed, so no lock is needed for them.
bool FakeCloud::PutBlock(const std::string& hash, std::string content) {
  if (!blockDir_.empty()) {
    return BlockFileName(hash) && utils::ReplaceFileSynced(blockDir_ + "/" + hash, content);
  }
  std::lock_guard l(mu_);
  // Storing a hash again swaps the pointer and leaves the old string alone, so a reader that still
  // holds the earlier block keeps its bytes.
  blocks_[hash] = std::make_shared<const std::string>(std::move(content));
  return true;
}
void FakeCloud::RemoveBlock(const std::string& hash) {
  if (!blockDir_.empty()) {
    std::error_code ec;
    if (BlockFileName(hash)) std::filesystem::remove(blockDir_ + "/" + hash, ec);
    return;
  }
  std::lock_guard l(mu_);
  blocks_.erase(hash);
}
bool FakeCloud::HasBlock(const std::string& hash) const {
  if (!blockDir_.empty()) {
    std::error_code ec;
    return BlockFileName(hash) && std::filesystem::is_regular_file(blockDir_ + "/" + hash, ec);
  }
  std::lock_guard l(mu_);
  return blocks_.count(hash) != 0;
}
std::optional<std::string> FakeCloud::GetBlock(const std::string& hash) const {
  auto b = GetBlockShared(hash);
  if (!b) return std::nullopt;
  return *b;
}
std::shared_ptr<const std::string> FakeCloud::GetBlockShared(const std::string& hash) const {
  if (!blockDir_.empty()) {
    if (!BlockFileName(hash)) return nullptr;
    std::ifstream in(blockDir_ + "/" + hash, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream all;
    // An empty file sets failbit on `all`, but str() then gives an empty text, so the block counts
    // as present with no bytes and not as absent.
    all << in.rdbuf();
    return std::make_shared<const std::string>(std::move(all).str());
  }
  std::lock_guard l(mu_);
  auto it = blocks_.find(hash);
  return it == blocks_.end() ? nullptr : it->second;
}
size_t FakeCloud::BlockCount() const {
  if (!blockDir_.empty()) {
    size_t n = 0;
    std::error_code ec;
    // If the folder can't be opened, the error_code overload yields an end iterator and the count
    // is 0 instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(blockDir_, ec))
      if (BlockFileName(e.path().filename().string())) ++n;
    return n;
  }
  std::lock_guard l(mu_);
  return blocks_.size();
}
std::vector<FakeCloud::Upload> FakeCloud::Uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}
void FakeCloud::SetGzipMembers(size_t n) {
  std::lock_guard l(mu_);
  gzipMembers_ = n;
}
void FakeCloud::SetBlockBodyOverride(std::optional<std::string> body) {
  std::lock_guard l(mu_);
  blockBody_ = std::move(body);
}
void FakeCloud::RequireToken(std::optional<std::string> token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
}

namespace {
void Reply(web::Context& c, const FakeCloud::Answer& a) {
  for (const auto& [k, v] : a.headers) c.SetHeader(k, v);
  c.Data(a.status, a.contentType, a.body);
}
}  // namespace

void FakeCloud::Serve(web::Context& c) {
  // Read before mu_ is taken, so a client that sends its body slowly does not hold up the others.
  RecordedRequest r = Record(c, true);
  Handler handler;
  std::optional<Answer> answer;
  {
    std::lock_guard l(mu_);
    if (recording_) {
      std::string body;
      if (!keepBodies_) body.swap(r.body);  // logged without it, handled with it
      requests_.push_back(r);
      if (!keepBodies_) r.body.swap(body);
    }
    // Checked ahead of the scripts, so a refused request is logged but uses up no scripted answer.
    if (token_ && r.Header("xtoken").value_or("") != *token_) {
      answer = Answer(401, Envelope(10401, "bad token"));
    } else if (auto it = scripts_.find({r.method, r.path}); it != scripts_.end()) {
      Script_& s = it->second;
      if (s.handler) {
        // Copied out and run after the lock is released: handlers may call methods such as
        // HasBlock, which take mu_ themselves, and std::mutex can't be locked twice by one thread.
        handler = s.handler;
      } else if (!s.answers.empty()) {
        // With 2 answers `next` goes 0, 1, 2 and stops there; the min turns 2 back into index 1,
        // so the last answer repeats.
        answer = s.answers[std::min(s.next, s.answers.size() - 1)];
        if (s.next < s.answers.size()) ++s.next;
      }
    }
  }
  if (answer) return Reply(c, *answer);
  if (handler) return handler(c, r);
  if (r.method == "POST" && r.path == "/blockServer/check") return BlockCheck(c, r);
  if (r.method == "GET" && r.path == "/blockServer/block") return BlockGet(c, r);
  if (r.method == "POST" && r.path == "/blockServer/upload") return BlockUpload(c, r);
  c.String(404, kUnscripted);
}

void FakeCloud::BlockCheck(web::Context& c, const RecordedRequest& r) {
  if (!EqualFold(r.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded")) {
    c.JSON(400, Envelope(10400, "form expected"));
    return;
  }
  nlohmann::json data = nlohmann::json::object();
  // One request may ask for several hashes: with only aa held, the pairs aa and bb give
  // {"aa":true,"bb":false}. A hash named twice appears once, being an object key.
  for (auto& [k, v] : ParsePairs(r.body))
    if (k == "blockHash") data[v] = HasBlock(v);
  c.JSON(200, Envelope(10200, "成功", data.dump()));
}

void FakeCloud::BlockGet(web::Context& c, const RecordedRequest& r) {
  auto hash = r.Query("blockHash");
  bool gz = r.Query("compression").value_or("") == "true";
  std::shared_ptr<const std::string> content;
  std::optional<std::string> override;
  size_t members;
  // Has to stay outside the locked block below, as GetBlockShared may take mu_ itself.
  if (hash) content = GetBlockShared(*hash);
  {
    std::lock_guard l(mu_);
    override = blockBody_;
    members = gzipMembers_;
  }
  // Wins over the lookup, so it is sent with 200 even for a hash that isn't held, and is never
  // compressed here.
  if (override) {
    c.Data(200, "application/octet-stream", *override);
    return;
  }
  if (!content) {
    c.String(404, "block not found");
    return;
  }
  if (gz) {
    c.Data(200, "application/octet-stream", GzipMembers(*content, members));
    return;
  }
  c.Data(200, "application/octet-stream", *content);
}

void FakeCloud::BlockUpload(web::Context& c, const RecordedRequest& r) {
  auto parts = ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
  if (!parts) {
    c.JSON(400, Envelope(10400, "multipart body expected"));
    return;
  }
  Upload up;
  const Part* file = nullptr;
  for (const Part& p : *parts) {
    if (p.filename) {
      // The first part with a file name is the block, whatever the part is called; later ones are
      // ignored.
      if (!file) file = &p;
    } else {
      up.fields[p.name] = p.content;
    }
  }
  if (!file) {
    c.JSON(400, Envelope(10400, "no file part"));
    return;
  }
  up.partName = file->name;
  up.fileName = file->filename;
  up.partContent = file->content;
  if (up.fields["compression"] == "true") {
    auto d = utils::GZDecode(file->content);
    if (!d.ok()) {
      c.JSON(400, Envelope(10400, "bad gzip: " + d.message()));
      return;
    }
    up.content = std::move(*d);
  } else {
    up.content = file->content;
  }
  // The size meant is that of the decoded bytes, not of the part as sent. A missing field reads as
  // empty text, which equals no number, so it is refused too.
  if (up.fields["blockSize"] != std::to_string(up.content.size())) {
    c.JSON(400, Envelope(10400, "blockSize does not match the content"));
    return;
  }
  if (!PutBlock(up.fields["blockHash"], up.content)) {
    c.JSON(500, Envelope(10500, "block not stored"));
    return;
  }
  {
    std::lock_guard l(mu_);
    // Reached only once the block is stored, so Uploads() lists no refused upload.
    uploads_.push_back(up);
  }
  c.JSON(200, Envelope(10200, "成功"));
}

}  // namespace testsupport
