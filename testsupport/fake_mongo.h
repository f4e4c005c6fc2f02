// A MongoDB server stand-in on loopback for the GridFS driver's tests (Debian ships no
// MongoDB server). It speaks just enough of the wire protocol for libmongoc 1.23: the first
// handshake of a connection (a legacy hello over OP_QUERY, answered with OP_REPLY), then OP_MSG
// for hello, ping, find with getMore, insert, update (upserts), delete, listIndexes and
// createIndexes. Every other command is refused with an error and recorded, so a driver call
// that the fake does not expect shows in the test instead of passing by accident.
//
// The answers leave out topologyVersion (the client's monitors then poll instead of waiting
// on an awaitable hello) and logicalSessionTimeoutMinutes (so the client sends no sessions).
// Data lives in memory for the life of the object; each connection is served on a thread of
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>

namespace testsupport {

// An owning, immutable copy of one BSON document, with readers for tests ("a.b" paths).
class BsonDoc {
 public:
  BsonDoc();                                 // the empty document
  explicit BsonDoc(const bson_t* doc);       // copies
  static std::optional<BsonDoc> FromData(const uint8_t* data, size_t len);  // validated copy
  static BsonDoc FromJson(const std::string& json);  // extended JSON; aborts the test on error

  const bson_t* get() const;
  std::string Json() const;  // canonical extended JSON
  size_t Size() const;

  bool Has(const std::string& path) const;
  bson_type_t Type(const std::string& path) const;  // BSON_TYPE_EOD when absent
  int64_t Int(const std::string& path) const;       // int32 / int64 / double; 0 when absent
  std::string Str(const std::string& path) const;   // "" when absent or not a text
  bool Bool(const std::string& path) const;
  std::string Bytes(const std::string& path) const;  // binary payload; "" when absent
  std::string OidHex(const std::string& path) const;  // 24 lower-case digits; "" when absent
  // The sub-document (or array) at `path`; the empty document when absent.
  BsonDoc Sub(const std::string& path) const;
  std::vector<std::string> Keys() const;  // top-level keys in order

 private:
  struct Holder;  // owns one bson_t (kept out of templates: the type carries an alignment)
  std::shared_ptr<Holder> doc_;
};

class FakeMongo {
 public:
  FakeMongo();  // listens on 127.0.0.1, port chosen by the system
  ~FakeMongo();
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return port_; }
  std::string Uri() const;  // "mongodb://127.0.0.1:<port>"

  // Closes the listener and every connection, then waits for their threads. Idempotent.
  void Stop();

  // Stored documents of one namespace ("zorv.fs.files"), in insertion order.
  std::vector<BsonDoc> Documents(const std::string& ns) const;
  size_t Count(const std::string& ns) const;
  // Puts a document straight into a namespace (fixtures for the reading side).
  void InsertRaw(const std::string& ns, const BsonDoc& doc);

  // Names of the commands received, in arrival order (the handshake counts as "hello").
  std::vector<std::string> Commands() const;
  // Names of the commands answered with "no such command" (unknown to the fake).
  std::vector<std::string> Refused() const;
  // After `after` more commands named `name` have been answered normally, the next `times`
  // fail with {ok: 0, code, errmsg}.
  void FailCommand(const std::string& name, int times, int code, const std::string& errmsg,
                   int after = 0);
  // At most `n` documents per find / getMore batch (0: only the 16 MiB reply cap applies),
  // so that small objects already need getMore.
  void SetMaxBatchDocs(size_t n);

  size_t ConnectionsAccepted() const { return accepted_.load(); }
  // Handshakes that came as a legacy hello over OP_QUERY (answered with OP_REPLY).
  size_t LegacyHandshakes() const { return legacyHellos_.load(); }
  size_t CursorsOpen() const;

 private:
  struct Index {
    std::string name;
    BsonDoc key;
    bool unique = false;
    BsonDoc indexDoc;
  };
  struct Collection {
    std::vector<BsonDoc> docs;
    std::vector<Index> indexes;
  };
  struct Cursor {
    std::string ns;
    std::vector<BsonDoc> docs;
    size_t pos = 0;
  };
  struct Failure {
    int after = 0;
    int times = 0;
    int code = 0;
    std::string errmsg;
  };
  struct Request;  // one parsed command: body plus document sequences

  void acceptLoop();
  void serve(int fd);
  // Answers one command (data locked inside); the reply is a complete document.
  BsonDoc dispatch(const Request& req);
  BsonDoc helloReply(bool legacyName);

  BsonDoc cmdFind(const Request& r);
  BsonDoc cmdGetMore(const Request& r);
  BsonDoc cmdInsert(const Request& r);
  BsonDoc cmdUpdate(const Request& r);
  BsonDoc cmdDelete(const Request& r);
  BsonDoc cmdListIndexes(const Request& r);
  BsonDoc cmdCreateIndexes(const Request& r);

  Collection& collection(const std::string& ns);  // creates it with its _id_ index
  // Duplicate-key message when `doc` (at position `skip`, -1 for a new one) breaks a unique
  // index of `c`; empty when it fits.
  std::string uniqueViolation(const std::string& ns, const Collection& c, const BsonDoc& doc,
                              long skip) const;
  BsonDoc batchReply(int64_t cursorId, const std::string& ns, const char* field,
                     const std::vector<BsonDoc>& docs, size_t from, size_t to);
  size_t batchEnd(const std::vector<BsonDoc>& docs, size_t from, int64_t batchSize) const;

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> legacyHellos_{0};
  std::atomic<int32_t> nextRequestId_{1};
  std::atomic<int32_t> nextConnectionId_{1};
  std::thread acceptThread_;

  std::mutex connMu_;
  std::map<int, std::thread> conns_;  // fd -> serving thread
  std::vector<std::thread> finished_;

  mutable std::mutex mu_;  // everything below
  std::map<std::string, Collection> data_;
  std::map<int64_t, Cursor> cursors_;
  int64_t nextCursorId_ = 1000;
  std::vector<std::string> commands_;
  std::vector<std::string> refused_;
  std::map<std::string, Failure> failures_;
  size_t maxBatchDocs_ = 0;
};

// A listener that accepts connections and never answers (a server that hangs): start-up
// against it must give up after its time-outs instead of waiting forever.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t Port() const { return port_; }
  size_t ConnectionsAccepted() const { return accepted_.load(); }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<int> fds_;
};

}  // namespace testsupport
