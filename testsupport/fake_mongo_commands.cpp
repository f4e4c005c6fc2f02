// The commands the stand-in answers (hello, ping, find with getMore, insert, update, delete,
// listIndexes, createIndexes), the refusal of every other, and the failures a test arranges.
#include "testsupport/fake_mongo_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace fakemongo {

// The common shape of every failure reply: "ok" is 0 and the code and message follow. Codes
// outside the list, including those a test chooses through FailCommand, carry the name "BadValue".
BsonDoc ErrorDoc(int code, const std::string& msg) {
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&out, "ok", 0.0);
  BSON_APPEND_UTF8(&out, "errmsg", msg.c_str());
  BSON_APPEND_INT32(&out, "code", code);
  const char* name = code == 59 ? "CommandNotFound" : code == 26 ? "NamespaceNotFound"
                   : code == 43 ? "CursorNotFound" : code == 11000 ? "DuplicateKey"
                   : code == 9 ? "FailedToParse" : "BadValue";
  BSON_APPEND_UTF8(&out, "codeName", name);
  BsonDoc d(&out);
  bson_destroy(&out);
  return d;
}

// Ends a command reply built in `out` with "ok": 1 and hands it over (`out` is destroyed).
BsonDoc OkReply(bson_t* out) {
  // "ok" is appended last, so any array or sub-document begun in `out` must be ended before this
  // call. The BsonDoc copies the bytes, which is why `out` can be destroyed right after.
  BSON_APPEND_DOUBLE(out, "ok", 1.0);
  BsonDoc d(out);
  bson_destroy(out);
  return d;
}

}  // namespace fakemongo

using namespace fakemongo;

BsonDoc FakeMongo::helloReply(bool legacyName) {
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&out, "helloOk", true);
  // A client that asked by the old name looks for "ismaster" in the answer, one that sent "hello"
  // for "isWritablePrimary". Both mean that this server takes writes.
  BSON_APPEND_BOOL(&out, legacyName ? "ismaster" : "isWritablePrimary", true);
  // The client sizes its messages by these limits; cmdInsert and cmdUpdate hold documents to the
  // same kMaxBsonSize.
  BSON_APPEND_INT32(&out, "maxBsonObjectSize", kMaxBsonSize);
  BSON_APPEND_INT32(&out, "maxMessageSizeBytes", kMaxMessageSize);
  BSON_APPEND_INT32(&out, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(&out, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
  BSON_APPEND_INT32(&out, "connectionId", 0);
  BSON_APPEND_INT32(&out, "minWireVersion", 0);
  BSON_APPEND_INT32(&out, "maxWireVersion", 17);
  BSON_APPEND_BOOL(&out, "readOnly", false);
  return OkReply(&out);
}

// One lock covers the whole command, so commands from different connections run one after another
// and the cmd functions may use the shared state freely. They must not call public readers such as
// Count or Documents: mu_ is not recursive and the thread would block on itself.
BsonDoc FakeMongo::dispatch(const Request& req) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string& n = req.name;
  const bool isHello = n == "hello" || n == "isMaster" || n == "ismaster";
  // Recorded before failures are considered, so Commands() also lists the commands that were made
  // to fail or were refused. The spellings of the handshake are folded into "hello".
  commands_.push_back(isHello ? "hello" : n);
  // FAKE_MONGO_TRACE=1 shows each command (document sequences by their sizes) on stderr.
  static const bool trace = std::getenv("FAKE_MONGO_TRACE") != nullptr;
  if (trace && !isHello) {
    std::string line = req.body.Json();
    // Long commands are cut so that a chunk's binary payload does not flood the output.
    if (line.size() > 600) line = line.substr(0, 600) + "...";
    std::fprintf(stderr, "fake_mongo: %s", line.c_str());
    for (auto& [k, v] : req.seqs) {
      std::fprintf(stderr, " +%s[%zu]", k.c_str(), v.size());
      for (auto& d : v) {
        std::string j = d.Json();
        std::fprintf(stderr, " %s", j.substr(0, 400).c_str());
      }
    }
    std::fprintf(stderr, "\n");
  }
  // Arranged failures count down here, first `after`, then `times`. With after = 2 and times = 1,
  // the first two commands of that name run normally, the third fails and the fourth runs again. A
  // failed command returns before its handler, so it changes no data. Handshakes are exempt.
  if (!isHello) {
    auto f = failures_.find(n);
    if (f != failures_.end() && f->second.after > 0) {
      f->second.after--;
    } else if (f != failures_.end() && f->second.times > 0) {
      f->second.times--;
      return ErrorDoc(f->second.code, f->second.errmsg);
    }
  }
  try {
    if (isHello) return helloReply(n != "hello");
    if (n == "ping") {
      bson_t out = BSON_INITIALIZER;
      return OkReply(&out);
    }
    if (n == "find") return cmdFind(req);
    if (n == "getMore") return cmdGetMore(req);
    if (n == "insert") return cmdInsert(req);
    if (n == "update") return cmdUpdate(req);
    if (n == "delete") return cmdDelete(req);
    if (n == "listIndexes") return cmdListIndexes(req);
    if (n == "createIndexes") return cmdCreateIndexes(req);
  } catch (const CommandError& e) {
    // The handlers report bad input by throwing; here it becomes an ordinary error reply and the
    // connection can go on. Such a command is known to the fake, so it does not appear in
    // Refused().
    return ErrorDoc(e.code, e.msg);
  }
  refused_.push_back(n);
  return ErrorDoc(59, "no such command: '" + n + "'");
}

// Returns the end (exclusive) of the batch that starts at `from`; the first limit reached wins. A
// batchSize of 0, which is also what an absent option reads as, sets no limit. With five documents
// and SetMaxBatchDocs(2), the batches are 0 to 2, 2 to 4 and 4 to 5.
size_t FakeMongo::batchEnd(const std::vector<BsonDoc>& docs, size_t from, int64_t batchSize) const {
  size_t to = from, bytes = 0;
  while (to < docs.size()) {
    if (batchSize > 0 && int64_t(to - from) >= batchSize) break;
    if (maxBatchDocs_ > 0 && to - from >= maxBatchDocs_) break;
    // The first document is taken whatever its size. Without `to > from`, one larger than the cap
    // would give an empty batch each time and the cursor would never advance.
    if (to > from && bytes + docs[to].Size() > kBatchBytes) break;
    bytes += docs[to].Size();
    ++to;
  }
  return to;
}

// Builds the cursor reply shared by find, getMore and listIndexes; `field` is "firstBatch" or
// "nextBatch". A cursorId of 0 tells the client that nothing is left to fetch.
BsonDoc FakeMongo::batchReply(int64_t cursorId, const std::string& ns, const char* field,
                              const std::vector<BsonDoc>& docs, size_t from, size_t to) {
  bson_t out = BSON_INITIALIZER, cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(&out, "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, field, &batch);
  for (size_t i = from; i < to; ++i) {
    // BSON array keys count from "0" within each batch, whatever position the batch has in `docs`.
    std::string key = std::to_string(i - from);
    bson_append_document(&batch, key.c_str(), int(key.size()), docs[i].get());
  }
  bson_append_array_end(&cursor, &batch);
  BSON_APPEND_INT64(&cursor, "id", cursorId);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(&out, &cursor);
  return OkReply(&out);
}

// The order of the steps is part of the result: filter, sort, skip, limit, projection, then
// batching. Sorting before skip and limit makes them cut the sorted list, and projecting last lets
// a query sort by a field it does not return. A namespace that does not exist gives an empty batch
// and is not created.
BsonDoc FakeMongo::cmdFind(const Request& r) {
  const std::string ns = r.Ns();
  BsonDoc filter = r.body.Sub("filter"), sort = r.body.Sub("sort"), proj = r.body.Sub("projection");
  for (const char* opt : {"hint", "collation", "min", "max", "let", "allowDiskUse", "tailable", "awaitData"})
    if (r.body.Has(opt)) throw CommandError{2, std::string("find option ") + opt + " is not supported by the fake"};
  ValidateFilter(filter.get());
  int64_t skip = r.body.Int("skip"), limit = r.body.Int("limit"), batchSize = r.body.Int("batchSize");
  bool single = r.body.Bool("singleBatch");
  // By MongoDB's convention a negative limit means that many documents in a single batch: -3
  // becomes limit 3 with no cursor left open.
  if (limit < 0) {
    limit = -limit;
    single = true;
  }
  std::vector<BsonDoc> found;
  auto c = data_.find(ns);
  if (c != data_.end())
    for (auto& d : c->second.docs)
      if (Matches(d.get(), filter.get())) found.push_back(d);
  auto sortKeys = sort.Keys();
  if (!sortKeys.empty()) {
    std::vector<int> dirs;
    for (auto& k : sortKeys) dirs.push_back(sort.Int(k) < 0 ? -1 : 1);
    // A stable sort keeps insertion order among equal documents. The direction flips the sign: for
    // a key with -1, a newer date against an older one compares as 1, becomes -1 and therefore
    // goes first.
    std::stable_sort(found.begin(), found.end(), [&](const BsonDoc& a, const BsonDoc& b) {
      for (size_t i = 0; i < sortKeys.size(); ++i) {
        int cmp = Compare(Lookup(a.get(), sortKeys[i].c_str()), Lookup(b.get(), sortKeys[i].c_str()));
        if (cmp != 0) return cmp * dirs[i] < 0;
      }
      return false;
    });
  }
  // The skip is capped at the number found, since an erase past the end would be undefined;
  // skipping 10 of 4 leaves none.
  if (skip > 0) found.erase(found.begin(), found.begin() + std::min<size_t>(size_t(skip), found.size()));
  if (limit > 0 && size_t(limit) < found.size()) found.resize(size_t(limit));
  auto projKeys = proj.Keys();
  if (!projKeys.empty()) {
    bool inclusion = false;
    for (auto& k : projKeys) {
      if (k.find('.') != std::string::npos || k[0] == '$')
        throw CommandError{2, "projection " + k + " is not supported by the fake"};
      Val v = Lookup(proj.get(), k.c_str());
      // One truthy field other than _id turns the projection into a list of fields to keep;
      // otherwise it lists fields to drop. So {"_id": 0} alone returns everything but the _id.
      if (k != "_id" && Truthy(v)) inclusion = true;
    }
    Val idv = Lookup(proj.get(), "_id");
    // _id follows its own rule and is kept unless it is switched off by name, even in a list of
    // fields to keep.
    bool keepId = idv.type == BSON_TYPE_EOD || Truthy(idv);
    for (auto& d : found) {
      bson_t out = BSON_INITIALIZER;
      bson_iter_t it;
      bson_iter_init(&it, d.get());
      while (bson_iter_next(&it)) {
        std::string k = bson_iter_key(&it);
        bool listed = std::find(projKeys.begin(), projKeys.end(), k) != projKeys.end();
        bool keep = k == "_id" ? keepId : (inclusion ? listed : !listed);
        if (keep) AppendIter(&out, k, it);
      }
      d = BsonDoc(&out);
      bson_destroy(&out);
    }
  }
  size_t to = batchEnd(found, 0, batchSize);
  int64_t id = 0;
  // The cursor takes a copy of the finished result and the position of the next document. Writes
  // made between find and getMore therefore do not change what the cursor returns. With `single`
  // the rest is dropped and the id stays 0.
  if (to < found.size() && !single) {
    id = nextCursorId_++;
    cursors_[id] = Cursor{ns, found, to};
  }
  return batchReply(id, ns, "firstBatch", found, 0, to);
}

// Continues a cursor opened by cmdFind from its stored position. The batch size comes from this
// request, not from the find.
BsonDoc FakeMongo::cmdGetMore(const Request& r) {
  Val idv = Lookup(r.body.get(), "getMore");
  if (idv.type != BSON_TYPE_INT64) throw CommandError{2, "getMore needs a 64-bit cursor id"};
  int64_t id = bson_iter_int64(&idv.it);
  auto it = cursors_.find(id);
  std::string coll = r.body.Str("collection");
  if (it == cursors_.end()) throw CommandError{43, "cursor id " + std::to_string(id) + " not found"};
  // A cursor answers only for the namespace it was opened on.
  if (it->second.ns != r.db + "." + coll)
    throw CommandError{2, "getMore on " + r.db + "." + coll + " for a cursor of " + it->second.ns};
  Cursor& cur = it->second;
  size_t from = cur.pos, to = batchEnd(cur.docs, from, r.body.Int("batchSize"));
  cur.pos = to;
  // Namespace and documents are copied out because `cur` refers into the map entry that may be
  // erased below, while batchReply still needs both.
  std::string ns = cur.ns;
  std::vector<BsonDoc> docs = cur.docs;  // copy: the cursor may go below
  int64_t replyId = id;
  // The last batch closes the cursor and says so with id 0; asking for the same id again gives
  // error 43.
  if (to >= docs.size()) {
    cursors_.erase(it);
    replyId = 0;
  }
  return batchReply(replyId, ns, "nextBatch", docs, from, to);
}

// A duplicate key does not fail the command: the reply is still "ok": 1, with an entry in
// "writeErrors" and `n` counting only the documents stored.
BsonDoc FakeMongo::cmdInsert(const Request& r) {
  const std::string ns = r.Ns();
  auto docs = r.Docs("documents");
  // An absent "ordered" means true.
  bool ordered = !r.body.Has("ordered") || r.body.Bool("ordered");
  Collection& c = collection(ns);
  int32_t n = 0;
  bson_t out = BSON_INITIALIZER, errs;
  bool anyErr = false;
  int errCount = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    BsonDoc d = WithId(docs[i]);
    if (d.Size() > size_t(kMaxBsonSize)) throw CommandError{10334, "object to insert too large"};
    // Checked against everything stored so far, including earlier documents of this same command,
    // so two equal keys in one batch clash as well.
    std::string dup = uniqueViolation(ns, c, d, -1);
    if (!dup.empty()) {
      // The array is opened at the first error only, so a clean insert has no "writeErrors". While
      // it is open nothing else may be appended to `out`; it is closed before "n" is added.
      if (!anyErr) BSON_APPEND_ARRAY_BEGIN(&out, "writeErrors", &errs);
      bson_t e;
      std::string key = std::to_string(errCount++);
      bson_append_document_begin(&errs, key.c_str(), -1, &e);
      BSON_APPEND_INT32(&e, "index", int32_t(i));
      BSON_APPEND_INT32(&e, "code", 11000);
      BSON_APPEND_UTF8(&e, "errmsg", dup.c_str());
      bson_append_document_end(&errs, &e);
      anyErr = true;
      // Ordered: the documents after the failing one are not tried. Unordered: they are, and
      // "index" tells the client which ones failed.
      if (ordered) break;
      continue;
    }
    c.docs.push_back(d);
    ++n;
  }
  if (anyErr) bson_append_array_end(&out, &errs);
  BSON_APPEND_INT32(&out, "n", n);
  return OkReply(&out);
}

// Applies the update entries in order, each seeing the effects of those before it. In the reply
// "n" counts matched and upserted documents, "nModified" only those whose bytes changed: setting a
// field to the value it already has gives n 1 and nModified 0.
BsonDoc FakeMongo::cmdUpdate(const Request& r) {
  const std::string ns = r.Ns();
  auto updates = r.Docs("updates");
  Collection& c = collection(ns);
  int32_t n = 0, modified = 0;
  std::vector<std::pair<int32_t, BsonDoc>> upserted;  // index, {_id: ...}
  for (size_t i = 0; i < updates.size(); ++i) {
    const BsonDoc& u = updates[i];
    if (u.Type("u") == BSON_TYPE_ARRAY) throw CommandError{9, "pipeline updates are not supported by the fake"};
    for (const char* opt : {"arrayFilters", "collation", "hint"})
      if (u.Has(opt)) throw CommandError{2, std::string("update option ") + opt + " is not supported by the fake"};
    BsonDoc q = u.Sub("q"), upd = u.Sub("u");
    ValidateFilter(q.get());
    bool multi = u.Bool("multi"), upsert = u.Bool("upsert");
    bool matched = false;
    for (size_t k = 0; k < c.docs.size(); ++k) {
      if (!Matches(c.docs[k].get(), q.get())) continue;
      matched = true;
      // The new version is built aside and stored only after the size and unique checks, so a
      // refused change leaves the old document in place.
      FieldList f = FieldList::Of(c.docs[k].get());
      ApplyUpdate(f, upd.get(), false);
      BsonDoc next = f.Build();
      if (next.Size() > size_t(kMaxBsonSize)) throw CommandError{17419, "updated document too large"};
      // Position k is left out of the search, because the old version of this document is still
      // stored there.
      std::string dup = uniqueViolation(ns, c, next, long(k));
      if (!dup.empty()) throw CommandError{11000, dup};
      ++n;
      if (next.Size() != c.docs[k].Size() ||
          std::memcmp(bson_get_data(next.get()), bson_get_data(c.docs[k].get()), next.Size()) != 0)
        ++modified;
      c.docs[k] = next;
      // Without "multi" only the first match in insertion order is changed.
      if (!multi) break;
    }
    if (matched || !upsert) continue;
    // Upsert: the equality fields of the query, then the update.
    FieldList f;
    bson_iter_t it;
    bson_iter_init(&it, q.get());
    while (bson_iter_next(&it)) {
      std::string key = bson_iter_key(&it);
      // Only plain equalities describe a field of the new document. From {"_id": 7, "n": {"$gt":
      // 1}} the upsert starts with _id 7 alone.
      if (key[0] == '$' || key.find('.') != std::string::npos || IsOperatorDoc(it)) continue;
      f.Set(key, it);
    }
    ApplyUpdate(f, upd.get(), true);
    // An _id given by the query or the update is kept; otherwise one is generated here, and the
    // "upserted" list reports it to the client.
    BsonDoc doc = WithId(f.Build());
    std::string dup = uniqueViolation(ns, c, doc, -1);
    if (!dup.empty()) throw CommandError{11000, dup};
    c.docs.push_back(doc);
    ++n;
    bson_t idDoc = BSON_INITIALIZER;
    bson_iter_t idIt;
    bson_iter_init_find(&idIt, doc.get(), "_id");
    AppendIter(&idDoc, "_id", idIt);
    // The position of the entry in "updates" goes with the _id, so the client can tell which of
    // several upserts created which document.
    upserted.emplace_back(int32_t(i), BsonDoc(&idDoc));
    bson_destroy(&idDoc);
  }
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_INT32(&out, "n", n);
  BSON_APPEND_INT32(&out, "nModified", modified);
  if (!upserted.empty()) {
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(&out, "upserted", &arr);
    for (size_t i = 0; i < upserted.size(); ++i) {
      bson_t e;
      std::string key = std::to_string(i);
      bson_append_document_begin(&arr, key.c_str(), -1, &e);
      BSON_APPEND_INT32(&e, "index", upserted[i].first);
      bson_iter_t idIt;
      bson_iter_init_find(&idIt, upserted[i].second.get(), "_id");
      AppendIter(&e, "_id", idIt);
      bson_append_document_end(&arr, &e);
    }
    bson_append_array_end(&out, &arr);
  }
  return OkReply(&out);
}

// Looks the namespace up without creating it. Each entry needs a "limit": 1 removes the first
// match in insertion order, 0 removes all matches.
BsonDoc FakeMongo::cmdDelete(const Request& r) {
  const std::string ns = r.Ns();
  auto deletes = r.Docs("deletes");
  int32_t n = 0;
  auto c = data_.find(ns);
  for (auto& d : deletes) {
    if (!d.Has("limit")) throw CommandError{9, "delete entries need a limit"};
    int64_t limit = d.Int("limit");
    if (limit != 0 && limit != 1) throw CommandError{9, "delete limit must be 0 or 1"};
    BsonDoc q = d.Sub("q");
    ValidateFilter(q.get());
    // Placed after the checks, so a malformed entry is refused even when the namespace does not
    // exist.
    if (c == data_.end()) continue;
    auto& docs = c->second.docs;
    // `k` moves on only when nothing was erased, as an erase shifts the next document into
    // position k.
    for (size_t k = 0; k < docs.size();) {
      if (Matches(docs[k].get(), q.get())) {
        docs.erase(docs.begin() + long(k));
        ++n;
        if (limit == 1) break;
      } else {
        ++k;
      }
    }
  }
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_INT32(&out, "n", n);
  return OkReply(&out);
}

BsonDoc FakeMongo::cmdListIndexes(const Request& r) {
  const std::string ns = r.Ns();
  auto c = data_.find(ns);
  // Error 26 sets a namespace that was never created apart from one that exists, which lists at
  // least its _id_ index.
  if (c == data_.end()) throw CommandError{26, "ns does not exist: " + ns};
  std::vector<BsonDoc> indexDocs;
  for (auto& ix : c->second.indexes) indexDocs.push_back(ix.indexDoc);
  // The whole list goes out in one batch with cursor id 0, so no getMore follows.
  return batchReply(0, ns, "firstBatch", indexDocs, 0, indexDocs.size());
}

BsonDoc FakeMongo::cmdCreateIndexes(const Request& r) {
  const std::string ns = r.Ns();
  auto indexDocs = r.Docs("indexes");
  if (indexDocs.empty()) throw CommandError{2, "createIndexes needs indexes"};
  // Has to be read before collection(), which creates the namespace.
  bool created = data_.find(ns) == data_.end();
  Collection& c = collection(ns);
  // A new namespace already counts 1 here, for the _id_ index: creating one more index reports 1
  // before and 2 after.
  int32_t before = int32_t(c.indexes.size());
  for (auto& s : indexDocs) {
    Index ix;
    ix.name = s.Str("name");
    ix.key = s.Sub("key");
    ix.unique = s.Bool("unique");
    if (ix.name.empty() || ix.key.Keys().empty()) throw CommandError{2, "index needs a name and a key"};
    bool exists = false;
    for (auto& old : c.indexes) {
      if (old.name != ix.name) continue;
      // Asking again for an index with the same name and keys is accepted and changes nothing; the
      // same name with other keys is an error. The JSON text is compared, so the order of the keys
      // matters.
      if (old.key.Json() != ix.key.Json())
        throw CommandError{86, "index " + ix.name + " exists with other keys"};
      exists = true;
    }
    if (exists) continue;
    bson_t indexDoc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&indexDoc, "v", 2);
    BSON_APPEND_DOCUMENT(&indexDoc, "key", ix.key.get());
    BSON_APPEND_UTF8(&indexDoc, "name", ix.name.c_str());
    if (ix.unique) BSON_APPEND_BOOL(&indexDoc, "unique", true);
    ix.indexDoc = BsonDoc(&indexDoc);
    bson_destroy(&indexDoc);
    // Added before the check because uniqueViolation reads the indexes from `c`. If two stored
    // documents already clash, the index is taken off again before the error is thrown.
    c.indexes.push_back(ix);
    for (size_t k = 0; k < c.docs.size(); ++k) {
      std::string dup = uniqueViolation(ns, c, c.docs[k], long(k));
      if (!dup.empty()) {
        c.indexes.pop_back();
        throw CommandError{11000, dup};
      }
    }
  }
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_INT32(&out, "numIndexesBefore", before);
  BSON_APPEND_INT32(&out, "numIndexesAfter", int32_t(c.indexes.size()));
  BSON_APPEND_BOOL(&out, "createdCollectionAutomatically", created);
  return OkReply(&out);
}

std::vector<std::string> FakeMongo::Commands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

std::vector<std::string> FakeMongo::Refused() const {
  std::lock_guard<std::mutex> lk(mu_);
  return refused_;
}

void FakeMongo::FailCommand(const std::string& name, int times, int code,
                            const std::string& errmsg, int after) {
  std::lock_guard<std::mutex> lk(mu_);
  // A second call for the same name replaces the earlier plan, including what was left of its
  // counts. The name must be spelled as the command is sent, for example "getMore".
  failures_[name] = Failure{after, times, code, errmsg};
}

void FakeMongo::SetMaxBatchDocs(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  // Takes effect from the next batch, also for cursors that are already open, since batchEnd reads
  // it each time.
  maxBatchDocs_ = n;
}

// Counts results that were not read to the end: a find that fits in one batch opens no cursor, and
// cmdGetMore removes a cursor along with its last batch.
size_t FakeMongo::CursorsOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cursors_.size();
}

}  // namespace testsupport
