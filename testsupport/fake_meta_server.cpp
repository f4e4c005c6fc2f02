/*
 * Plays a metadata and block server on top of FakeCloud, adding delays, injected failures and a
 * record of transfers. The constructor registers an Impl method for each endpoint; a request
 * passes through Enter, which waits and may return a queued answer, before the endpoint does its
 * own work. Blocks live in the FakeCloud, while Impl keeps the file entries and which of them are
 * offered to clients. A commit succeeds only when its blocks are already held, so uploads come
 * first. With a store folder set, committed files are also appended to a log that is read back
 * when the folder is set again.
 */
#include "testsupport/fake_meta_server.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/json.h"
#include "web/context.h"

namespace testsupport {

namespace {

// The result goes into replies and into the files log as raw JSON, so each text is escaped on its
// way in.
std::string JsonStringList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    utils::AppendJsonString(out, v[i], true);
  }
  return out + "]";
}

// A JSON array of texts (or null) as a list; false when the body is something else.
bool ParseHashList(const std::string& body, std::vector<std::string>& out) {
  try {
    // An empty body is read as null, which means an empty list and not an error.
    nlohmann::json j = nlohmann::json::parse(body.empty() ? std::string("null") : body);
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      if (!e.is_string()) return false;
      // On a later bad element `out` keeps the texts gathered so far; it is only meaningful when
      // the result is true.
      out.push_back(e.get<std::string>());
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Gives the first value under `key`. An absent field and an empty one look the same to the caller.
std::string FormField(const RecordedRequest& r, std::string_view key) {
  for (auto& [k, v] : ParsePairs(r.body)) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

struct FakeMetaServer::Impl {
  FakeCloud cloud;

  // Guards the fields below. It is not held across a call into `cloud`, which locks a mutex of its
  // own, nor across a sleep; otherwise one delayed request would stall the rest and hide any
  // overlap.
  mutable std::mutex mu;
  std::map<std::string, FileEntry> files;
  // Hashes that FileMeta may announce. One may be listed before its file exists; it is skipped
  // until `files` has it.
  std::set<std::string> offered;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::chrono::milliseconds> pathDelay;
  // Queues by path alone, whatever the method. Each answer is used once, and when the queue is
  // empty the endpoint behaves normally again.
  std::map<std::string, std::deque<Answer>> scripts;
  // Requests held in their injected delay now, and the most at once (by path, and in all).
  std::map<std::string, size_t> waiting, peakWaiting;
  size_t waitingAll = 0, peakWaitingAll = 0;
  // Failures still to inject for each block hash; each one used counts down, and at 0 the block
  // works again.
  std::map<std::string, int> failUpload, failDownload;
  std::map<std::string, std::chrono::milliseconds> blockDelay;
  bool verify = true;
  bool offerCommitted = false;
  bool recording = true;
  std::string filesLog;  // empty: files kept in memory only
  std::vector<std::string> uploaded, downloaded;

  // Waits the injected delay and gives a scripted answer if one is due.
  std::optional<Answer> Enter(const RecordedRequest& r) {
    std::chrono::milliseconds wait{0};
    std::optional<Answer> a;
    {
      std::lock_guard<std::mutex> l(mu);
      // The two delays add up: 20 ms for all paths and 30 ms for this one makes a wait of 50 ms.
      wait = delay;
      if (auto it = pathDelay.find(r.path); it != pathDelay.end()) wait += it->second;
      if (auto it = scripts.find(r.path); it != scripts.end() && !it->second.empty()) {
        // Taken before the wait, so queued answers go out by order of arrival here, even if a
        // later request wakes first.
        a = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (wait.count() > 0) {
      {
        std::lock_guard<std::mutex> l(mu);
        // The count goes up and the peak is adjusted under one lock. Two overlapping requests
        // bring the count to 1, then 2; the peak stays 2 after both have left. Requests with no
        // delay are not counted at all.
        peakWaiting[r.path] = std::max(peakWaiting[r.path], ++waiting[r.path]);
        peakWaitingAll = std::max(peakWaitingAll, ++waitingAll);
      }
      std::this_thread::sleep_for(wait);
      // Locked only after the sleep, so that other requests can enter and be counted meanwhile.
      std::lock_guard<std::mutex> l(mu);
      --waiting[r.path];
      --waitingAll;
    }
    return a;
  }

  // Extra wait for one block, on top of the one in Enter. It does not count towards the peaks.
  void WaitBlock(const std::string& hash) {
    std::chrono::milliseconds d{0};
    {
      std::lock_guard<std::mutex> l(mu);
      if (auto it = blockDelay.find(hash); it != blockDelay.end()) d = it->second;
    }
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }

  // Malformed requests are answered with HTTP 200 and an error code inside the envelope, so a
  // client has to look at "code". Nothing is stored until the blocks have been checked.
  void Commit(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(r.body);
    } catch (...) {
      return c.JSON(200, Envelope(10400, "Request Error"));
    }
    if (!j.is_object() || !j.contains("fileMeta") || !j["fileMeta"].is_object() ||
        !j.contains("blockHashes") || !j["blockHashes"].is_array()) {
      return c.JSON(200, Envelope(10400, "Request Error"));
    }
    const nlohmann::json& meta = j["fileMeta"];
    std::string fileHash = meta.value("fileHash", std::string());
    if (fileHash.empty()) return c.JSON(200, Envelope(10400, "Request Error"));
    std::vector<std::string> hashes;
    for (const auto& h : j["blockHashes"]) {
      if (!h.is_string()) return c.JSON(200, Envelope(10400, "Request Error"));
      hashes.push_back(h.get<std::string>());
    }
    std::vector<std::string> missing;
    std::set<std::string> seen;
    for (const auto& h : hashes) {
      // Lists each absent block once, in the order first named: for a, b, a, c with only b held
      // the reply carries ["a","c"].
      if (!cloud.HasBlock(h) && seen.insert(h).second) missing.push_back(h);
    }
    if (!missing.empty()) {
      return c.JSON(200, Envelope(20502, "Missing Blocks", JsonStringList(missing)));
    }
    FileEntry e;
    utils::JsonWriter w;
    w.Json(meta);
    e.metaJson = w.Take();
    // Repeats are kept here, as a file may hold the same block at several positions.
    e.blockHashes = hashes;
    // The position in the request is the index: three hashes get 0, 1 and 2.
    for (size_t i = 0; i < hashes.size(); ++i) e.blockIndexes.push_back(static_cast<int64_t>(i));
    {
      std::lock_guard<std::mutex> l(mu);
      // Appended before the entry goes into `files`, so a failed write answers 500 and leaves the
      // file unknown. A hash that is already known adds no second line.
      if (!filesLog.empty() && !files.count(fileHash) && !AppendFile(fileHash, e)) {
        return c.JSON(500, Envelope(10500, "file not stored"));
      }
      files[fileHash] = std::move(e);
      // Concerns this commit only; files committed while the switch was off have to be offered
      // with SetOffered.
      if (offerCommitted) offered.insert(fileHash);
    }
    c.JSON(200, Envelope(10200, "success"));
  }

  // The body lists the files the client has; the reply names the offered ones it lacks. With a, b
  // and c offered, only a and b known, and ["a"] sent, the answer is ["b"].
  void FileMeta(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    std::vector<std::string> local;
    if (!ParseHashList(r.body, local)) return c.JSON(200, Envelope(10400, "Request Error"));
    std::set<std::string> have(local.begin(), local.end());
    std::vector<std::string> want;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& h : offered) {
        if (!have.count(h) && files.count(h)) want.push_back(h);
      }
    }
    c.JSON(200, Envelope(10200, "success", JsonStringList(want)));
  }

  // Gives the metadata and block lists of the named files as two flat arrays, where each block row
  // repeats its file's hash. Unknown hashes are left out without an error.
  void JournalDetail(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    std::vector<std::string> named;
    if (!ParseHashList(r.body, named)) return c.JSON(200, Envelope(10400, "Request Error"));
    std::string metas = "[", fileBlocks = "[";
    {
      std::lock_guard<std::mutex> l(mu);
      std::set<std::string> done;
      for (const auto& h : named) {
        auto it = files.find(h);
        // The second test skips a hash named twice, which would otherwise put its metadata and
        // blocks in the reply twice.
        if (it == files.end() || !done.insert(h).second) continue;
        // A size above 1 means something already follows the opening bracket, so a comma is due.
        // An index test would not do, since names can be skipped.
        if (metas.size() > 1) metas += ",";
        // Pasted in unescaped, so metaJson has to be valid JSON; a broken one given to PutFile
        // would spoil the whole reply.
        metas += it->second.metaJson;
        for (size_t i = 0; i < it->second.blockHashes.size(); ++i) {
          if (fileBlocks.size() > 1) fileBlocks += ",";
          fileBlocks += "{\"fileHash\":";
          utils::AppendJsonString(fileBlocks, h, true);
          fileBlocks += ",\"blockHash\":";
          utils::AppendJsonString(fileBlocks, it->second.blockHashes[i], true);
          // Indexing both lists by `i` relies on them having equal length, which Commit, LoadFiles
          // and PutFile each see to.
          fileBlocks += ",\"blockIndex\":" + std::to_string(it->second.blockIndexes[i]) + "}";
        }
      }
    }
    metas += "]";
    fileBlocks += "]";
    c.JSON(200, Envelope(10200, "success",
                         "{\"fileMeta\":" + metas + ",\"fileBlock\":" + fileBlocks + "}"));
  }

  // Answers for one hash per request, the first one in the form, as an object such as
  // {"<hash>":true}.
  void Check(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    std::string hash = FormField(r, "blockHash");
    std::string data = "{";
    utils::AppendJsonString(data, hash, true);
    data += cloud.HasBlock(hash) ? ":true}" : ":false}";
    c.JSON(200, Envelope(10200, "success", data));
  }

  void Download(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    std::string hash = r.Query("blockHash").value_or("");
    bool gz = r.Query("compression").value_or("") == "true";
    WaitBlock(hash);
    {
      std::lock_guard<std::mutex> l(mu);
      // Tested after the waits, so a block can be both slow and failing. The failure comes before
      // the lookup and is used up even if the block isn't held.
      if (auto f = failDownload.find(hash); f != failDownload.end() && f->second > 0) {
        --f->second;
        return c.String(500, "injected download failure");
      }
    }
    std::shared_ptr<const std::string> bytes = cloud.GetBlockShared(hash);
    if (!bytes) return c.String(404, "block not found");
    {
      std::lock_guard<std::mutex> l(mu);
      // Noted before the bytes are sent, so it shows that the block was served, not that the
      // client received it. Injected failures and absent blocks are not noted.
      if (recording) downloaded.push_back(hash);
    }
    if (gz) {
      // Always a single gzip member: SetGzipMembers on the underlying FakeCloud has no effect on
      // this handler.
      auto z = utils::GZEncode(*bytes);
      if (!z.ok()) return c.String(500, z.message());
      return c.Data(200, "application/octet-stream", z.value());
    }
    c.Data(200, "application/octet-stream", *bytes);
  }

  void Upload(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    auto parts = ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    if (!parts) return c.JSON(400, Envelope(10400, "multipart body expected"));
    std::map<std::string, std::string> fields;
    const Part* file = nullptr;
    for (const Part& p : *parts) {
      if (p.filename) {
        // The part has to be named "block" and carry a file name; other file parts are ignored.
        if (!file && p.name == "block") file = &p;
      } else {
        fields[p.name] = p.content;
      }
    }
    const std::string hash = fields["blockHash"];
    WaitBlock(hash);
    {
      std::lock_guard<std::mutex> l(mu);
      // Comes before the content is examined, so an injected failure is spent on a bad upload as
      // well, and nothing is stored.
      if (auto it = failUpload.find(hash); it != failUpload.end() && it->second > 0) {
        --it->second;
        return c.String(500, "injected upload failure");
      }
    }
    if (!file) return c.JSON(400, Envelope(10400, "no block part"));
    std::string bytes = file->content;
    if (fields["compression"] == "true") {
      auto z = utils::GZDecode(bytes);
      if (!z.ok()) return c.JSON(400, Envelope(10400, "bad gzip: " + z.message()));
      bytes = std::move(z.value());
    }
    bool check;
    {
      std::lock_guard<std::mutex> l(mu);
      check = verify;
    }
    // Compared with the decoded bytes: a 3000-byte block squeezed to 40 bytes has to be sent with
    // blockSize 3000. This holds even when hash checking is off.
    if (fields["blockSize"] != std::to_string(bytes.size())) {
      return c.JSON(400, Envelope(10400, "blockSize does not match the content"));
    }
    // With `verify` off, bytes that don't belong to the hash are stored under it, which lets a
    // test plant a corrupt block.
    if (check && utils::CalcBlockHash(bytes) != hash) {
      return c.JSON(400, Envelope(10400, "block hash does not match the content"));
    }
    if (!cloud.PutBlock(hash, std::move(bytes))) return c.JSON(500, Envelope(10500, "block not stored"));
    {
      std::lock_guard<std::mutex> l(mu);
      // Added only after the store succeeded. A block uploaded twice appears twice, so tests can
      // spot repeated transfers.
      if (recording) uploaded.push_back(hash);
    }
    c.JSON(200, Envelope(10200, "success"));
  }

  // One line of files.jsonl: {"fileHash":..,"fileMeta":{..},"blockHashes":[..]} (under mu).
  bool AppendFile(const std::string& fileHash, const FileEntry& e) {
    std::string line = "{\"fileHash\":";
    utils::AppendJsonString(line, fileHash, true);
    line += ",\"fileMeta\":" + e.metaJson + ",\"blockHashes\":" + JsonStringList(e.blockHashes) + "}\n";
    std::ofstream out(filesLog, std::ios::app | std::ios::binary);
    out << line;
    // Without the flush the text could still sit in the stream's buffer, and a failed write would
    // not show in the result.
    out.flush();
    return bool(out);
  }

  // Reads files.jsonl back; a torn last line (a crash while appending) is skipped.
  void LoadFiles() {
    std::ifstream in(filesLog, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      try {
        nlohmann::json j = nlohmann::json::parse(line);
        FileEntry e;
        utils::JsonWriter w;
        w.Json(j.at("fileMeta"));
        e.metaJson = w.Take();
        for (const auto& h : j.at("blockHashes")) e.blockHashes.push_back(h.get<std::string>());
        // The log holds no indexes, so they are numbered again from the order of the hashes, as in
        // Commit.
        for (size_t i = 0; i < e.blockHashes.size(); ++i) e.blockIndexes.push_back(static_cast<int64_t>(i));
        // If a hash stands on several lines, the last one wins. Offers are not logged, so a file
        // read back is not announced until SetOffered or a new commit offers it.
        files[j.at("fileHash").get<std::string>()] = std::move(e);
      } catch (...) {
      }
    }
  }

  void Sink(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    // Drops the body and returns its byte count as "data", so the client can check that all of it
    // arrived.
    c.JSON(200, Envelope(10200, "success", std::to_string(r.bodySize)));
  }

  // Streams `size` filler bytes from one reused chunk, so memory use does not grow with the size
  // asked for.
  void Source(web::Context& c, const RecordedRequest& r) {
    if (auto a = Enter(r)) return c.JSON(a->status, a->body);
    uint64_t size = 0;
    try {
      // stoull throws on text without a leading number and on one too large; a missing "size"
      // reads as empty and ends in the 400 too.
      size = std::stoull(r.Query("size").value_or(""));
    } catch (...) {
      return c.String(400, "bad size");
    }
    std::string chunk(1 << 20, 'z');
    c.SetHeader("Content-Type", "application/octet-stream");
    // Has to be set before WriteHeader, after which the headers are out.
    c.SetHeader("Content-Length", std::to_string(size));
    c.Writer().WriteHeader(200);
    while (size > 0) {
      // The minimum is taken in 64 bits before the cast, so a huge size can't be cut short. For
      // 2621440 bytes the writes are 1048576, 1048576 and 524288.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
      // A failed write ends the stream early; the rest would have nowhere to go.
      if (!c.Writer().Write(std::string_view(chunk.data(), n))) break;
      size -= n;
    }
  }
};

FakeMetaServer::FakeMetaServer() : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  // Turns a member function into a handler. It keeps a raw Impl pointer, which stays valid because
  // the Impl sits on the heap and is never replaced.
  auto bind = [p](void (Impl::*fn)(web::Context&, const RecordedRequest&)) {
    return [p, fn](web::Context& c, const RecordedRequest& r) { (p->*fn)(c, r); };
  };
  p->cloud.Handle("POST", "/meta/file/commit", bind(&Impl::Commit));
  p->cloud.Handle("POST", "/sync/filemeta", bind(&Impl::FileMeta));
  p->cloud.Handle("POST", "/sync/journaldetail", bind(&Impl::JournalDetail));
  // These three take the place of FakeCloud's built-in block paths, since registered handlers are
  // looked up first. Calling Unscript on one through Cloud() brings the built-in one back.
  p->cloud.Handle("POST", "/blockServer/check", bind(&Impl::Check));
  p->cloud.Handle("GET", "/blockServer/block", bind(&Impl::Download));
  p->cloud.Handle("POST", "/blockServer/upload", bind(&Impl::Upload));
  p->cloud.Handle("POST", "/bench/sink", bind(&Impl::Sink));
  p->cloud.Handle("GET", "/bench/source", bind(&Impl::Source));
}

// Stops serving before impl_ is freed, because the handlers point into it.
FakeMetaServer::~FakeMetaServer() { Stop(); }

utils::Status FakeMetaServer::Start(uint16_t port) { return impl_->cloud.Start(port); }

// Call before Start, as the block folder is read without a lock. If that folder can't be made,
// filesLog stays empty and commits are kept in memory only.
utils::Status FakeMetaServer::SetStoreFolder(const std::string& dir) {
  if (utils::Status st = impl_->cloud.SetBlockFolder(dir + "/blocks"); !st.ok()) return st;
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->filesLog = dir + "/files.jsonl";
  impl_->LoadFiles();
  return utils::OkStatus();
}

void FakeMetaServer::SetRecording(bool on) {
  // There are two logs: the cloud's list of requests, and the uploaded and downloaded hashes here.
  impl_->cloud.SetRecording(on);
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->recording = on;
}
void FakeMetaServer::Stop() { impl_->cloud.Stop(); }
uint16_t FakeMetaServer::Port() const { return impl_->cloud.Port(); }
std::string FakeMetaServer::Url() const { return impl_->cloud.BaseURL(); }

void FakeMetaServer::PutBlock(const std::string& hash, std::string bytes) {
  impl_->cloud.PutBlock(hash, std::move(bytes));
}
bool FakeMetaServer::HasBlock(const std::string& hash) const { return impl_->cloud.HasBlock(hash); }
std::optional<std::string> FakeMetaServer::GetBlock(const std::string& hash) const {
  return impl_->cloud.GetBlock(hash);
}
void FakeMetaServer::DropBlock(const std::string& hash) { impl_->cloud.RemoveBlock(hash); }

// Candidates come from recorded uploads and known files, so a block given to PutBlock is listed
// only if one of those names it too.
std::set<std::string> FakeMetaServer::BlockHashes() const {
  // The block store keeps no listing of its own: every hash ever stored or named is probed.
  std::set<std::string> candidates, out;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    candidates.insert(impl_->uploaded.begin(), impl_->uploaded.end());
    for (const auto& [f, e] : impl_->files) candidates.insert(e.blockHashes.begin(), e.blockHashes.end());
  }
  for (const auto& h : candidates) {
    // Needed because a dropped block is still named by its file or its old upload.
    if (impl_->cloud.HasBlock(h)) out.insert(h);
  }
  return out;
}

// Stores or replaces an entry without checking that its blocks are held, and without writing it to
// the files log. `offer` false also withdraws an earlier offer.
void FakeMetaServer::PutFile(const std::string& fileHash, FileEntry entry, bool offer) {
  // Indexes are kept as given when their count matches, so a test can supply unusual ones;
  // otherwise they become 0, 1, 2 and so on.
  if (entry.blockIndexes.size() != entry.blockHashes.size()) {
    entry.blockIndexes.clear();
    for (size_t i = 0; i < entry.blockHashes.size(); ++i) {
      entry.blockIndexes.push_back(static_cast<int64_t>(i));
    }
  }
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->files[fileHash] = std::move(entry);
  if (offer) impl_->offered.insert(fileHash);
  else impl_->offered.erase(fileHash);
}

bool FakeMetaServer::HasFile(const std::string& fileHash) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->files.count(fileHash) > 0;
}

std::optional<FakeMetaServer::FileEntry> FakeMetaServer::GetFile(const std::string& fileHash) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->files.find(fileHash);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

void FakeMetaServer::SetOffered(const std::string& fileHash, bool offer) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (offer) impl_->offered.insert(fileHash);
  else impl_->offered.erase(fileHash);
}

void FakeMetaServer::SetOfferCommitted(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->offerCommitted = on;
}

void FakeMetaServer::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->delay = d;
}

void FakeMetaServer::SetPathDelay(const std::string& path, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->pathDelay[path] = d;
}

void FakeMetaServer::FailPath(const std::string& path, int times, int status, std::string body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Appends behind answers already queued: two failures followed by a Script answer give two
  // errors, then that answer. Zero times adds nothing.
  for (int i = 0; i < times; ++i) impl_->scripts[path].push_back(Answer{status, body});
}

void FakeMetaServer::Script(const std::string& path, Answer a) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->scripts[path].push_back(std::move(a));
}

void FakeMetaServer::FailBlockUpload(const std::string& hash, int times) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Sets the count and does not add to it, so a second call replaces what was left and 0 cancels
  // the failures.
  impl_->failUpload[hash] = times;
}

void FakeMetaServer::FailBlockDownload(const std::string& hash, int times) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->failDownload[hash] = times;
}

void FakeMetaServer::DelayBlock(const std::string& hash, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->blockDelay[hash] = d;
}

void FakeMetaServer::SetVerifyUploads(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->verify = on;
}

FakeCloud& FakeMetaServer::Cloud() { return impl_->cloud; }

std::vector<RecordedRequest> FakeMetaServer::RequestsTo(const std::string& path) const {
  return impl_->cloud.Requests(path);
}

// Counts the cloud's log, so it is 0 while recording has been off or right after ClearRecords.
size_t FakeMetaServer::CountTo(const std::string& path) const { return impl_->cloud.Count(path); }

size_t FakeMetaServer::PeakDelayed(const std::string& path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // find is used because operator[] would insert an entry, which a const method can't do. A path
  // that was never delayed gives 0.
  auto it = impl_->peakWaiting.find(path);
  return it == impl_->peakWaiting.end() ? 0 : it->second;
}

size_t FakeMetaServer::PeakDelayedAll() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->peakWaitingAll;
}

std::vector<std::string> FakeMetaServer::Uploaded() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->uploaded;
}

std::vector<std::string> FakeMetaServer::Downloaded() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->downloaded;
}

// Clears the logs only: peaks, queued answers, pending failures, files and blocks all stay.
void FakeMetaServer::ClearRecords() {
  impl_->cloud.ClearRequests();
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->uploaded.clear();
  impl_->downloaded.clear();
}

}  // namespace testsupport
