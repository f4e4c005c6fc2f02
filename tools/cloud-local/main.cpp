// cloud-local: a stand-in of the product's cloud (its meta, block and auth servers on one
// address) for a stand-alone installation that has no cloud to talk to (scripts/run). It is
// the loopback cloud of the tests made a program, keeping what it is given in a folder:
//   blocks/<hash>   every block uploaded, as sent (checked against its hash)
//   files.jsonl     every file whose metadata was committed, with its block list
//   journal.jsonl   every journal entry committed (file id and hash), for "/meta/fileBlocks"
// It holds nothing of its own to offer: the syncs of journal entries, tags, users, lecturers
// and lectures change nothing on this installation, and a lecture committed here gets a new
// id with its metadata as sent.
//
//   cloud-local --port 11180 --dir run/cloud [--token-file run/cloud.token]
//
// With a token file, a request whose "xtoken" header differs from the file's first line is
// answered 401.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "utils/json.h"
#include "utils/uuid.h"
#include "web/context.h"

namespace {

using testsupport::Envelope;
using testsupport::RecordedRequest;

constexpr const char* kUsage =
    "usage: cloud-local --port N --dir FOLDER [--token-file FILE]\n";

// Journal entries committed here: file id -> file hash, kept in journal.jsonl.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      try {
        auto j = nlohmann::json::parse(line);
        hashes_[j.at("fileId").get<std::string>()] = j.at("fileHash").get<std::string>();
      } catch (...) {
        // A torn last line (a crash while appending) names no entry.
      }
    }
  }

  bool Add(const std::string& fileId, const std::string& fileHash) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = hashes_.find(fileId);
    if (it != hashes_.end() && it->second == fileHash) return true;
    std::string line = "{\"fileId\":";
    utils::AppendJsonString(line, fileId, true);
    line += ",\"fileHash\":";
    utils::AppendJsonString(line, fileHash, true);
    line += "}\n";
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line;
    out.flush();
    if (!out) return false;
    hashes_[fileId] = fileHash;
    return true;
  }

  std::string HashOf(const std::string& fileId) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = hashes_.find(fileId);
    return it == hashes_.end() ? "" : it->second;
  }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> hashes_;
};

std::string JsonText(const nlohmann::json& j) {
  utils::JsonWriter w;
  w.Json(j);
  return w.Take();
}

void Ok(web::Context& c, const std::string& data = "null") {
  c.JSON(200, Envelope(10200, "成功", data));
}

void BadRequest(web::Context& c) { c.JSON(200, Envelope(10400, "请求错误")); }

// The syncs ask which of their local ids the cloud adds to or removes: nothing, here.
void NothingToSync(web::Context& c, const RecordedRequest&) { Ok(c, R"({"insert":[],"delete":[]})"); }

// Calls whose answer only needs to be a success.
void Accepted(web::Context& c, const RecordedRequest&) { Ok(c); }

// "/lecture/meta/upload": the lecture gets an id, and its stored metadata is the lecture as
// sent with that id (the lecture list reads it back as a lecture).
void LectureUpload(web::Context& c, const RecordedRequest& r) {
  nlohmann::json lecture;
  try {
    lecture = nlohmann::json::parse(r.body);
  } catch (...) {
    return BadRequest(c);
  }
  if (!lecture.is_object()) return BadRequest(c);
  std::string id = utils::GenUUID();
  lecture["lectureId"] = id;
  lecture.erase("meta");
  std::string meta = JsonText(lecture);
  // The metadata column holds 4000 characters; the parts' content is the bulk of a long one.
  if (meta.size() > 4000) {
    lecture.erase("content");
    meta = JsonText(lecture);
  }
  std::string data = "{\"lectureId\":";
  utils::AppendJsonString(data, id, true);
  data += ",\"meta\":";
  utils::AppendJsonString(data, meta, true);
  Ok(c, data + "}");
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "", dir, tokenFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = argv[i + 1];
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--token-file") tokenFile = argv[i + 1];
    else return std::fprintf(stderr, "%s", kUsage), 2;
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(port);
  } catch (...) {
    portNumber = 0;
  }
  if (dir.empty() || portNumber == 0 || portNumber > 65535 || argc % 2 == 0) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  testsupport::FakeMetaServer meta;
  meta.SetRecording(false);
  if (auto st = meta.SetStoreFolder(dir); !st.ok()) {
    std::fprintf(stderr, "cloud-local: %s\n", st.message().c_str());
    return 1;
  }
  testsupport::FakeCloud& cloud = meta.Cloud();
  if (!tokenFile.empty()) {
    std::string token = ReadFirstLine(tokenFile);
    if (token.empty()) {
      std::fprintf(stderr, "cloud-local: no token in %s\n", tokenFile.c_str());
      return 2;
    }
    cloud.RequireToken(token);
  }

  Journal journal(dir + "/journal.jsonl");
  cloud.Handle("POST", "/journal/commit", [&journal](web::Context& c, const RecordedRequest& r) {
    nlohmann::json e;
    try {
      e = nlohmann::json::parse(r.body);
    } catch (...) {
      return BadRequest(c);
    }
    if (!e.is_object() || !e.value("fileId", nlohmann::json()).is_string() ||
        !e.value("fileHash", nlohmann::json()).is_string()) {
      return BadRequest(c);
    }
    if (!journal.Add(e["fileId"].get<std::string>(), e["fileHash"].get<std::string>())) {
      return c.JSON(500, Envelope(10500, "journal entry not stored"));
    }
    Ok(c);
  });
  cloud.Handle("GET", "/meta/fileBlocks", [&journal, &meta](web::Context& c, const RecordedRequest& r) {
    std::string data = "[";
    if (auto file = meta.GetFile(journal.HashOf(r.Query("fileId").value_or("")))) {
      for (size_t i = 0; i < file->blockHashes.size(); ++i) {
        if (i) data += ",";
        utils::AppendJsonString(data, file->blockHashes[i], true);
      }
    }
    Ok(c, data + "]");
  });
  for (const char* path : {"/sync/journal", "/sync/tag", "/sync/user", "/lecturer/meta/sync",
                           "/lecture/meta/sync"}) {
    cloud.Handle("POST", path, NothingToSync);
  }
  for (const char* path : {"/live/upload/archive", "/portal/application/commit",
                           "/portal/application/delete", "/file/delete"}) {
    cloud.Handle("POST", path, Accepted);
  }
  cloud.Handle("POST", "/lecture/meta/upload", LectureUpload);
  cloud.Handle("GET", "/healthCheck", [](web::Context& c, const RecordedRequest&) { c.String(200, "GOOD"); });

  if (auto st = meta.Start(static_cast<uint16_t>(portNumber)); !st.ok()) {
    std::fprintf(stderr, "cloud-local: %s\n", st.message().c_str());
    return 1;
  }
  std::printf("cloud-local on 127.0.0.1:%u, data in %s\n", unsigned(meta.Port()), dir.c_str());
  std::fflush(stdout);
  // Served on the listener's own threads until the process is ended by a signal.
  for (;;) ::pause();
}
