// What the parts of the MongoDB stand-in share: the wire limits, values as the server
// compares them, the filter matcher and the update operators, command errors and replies.
// Only testsupport/fake_mongo_*.cpp include it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/fake_mongo.h"

namespace testsupport {
namespace fakemongo {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;
inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr int32_t kMaxBsonSize = 16 * 1024 * 1024;
inline constexpr int32_t kMaxMessageSize = 48000000;
// A reply batch stays under the document limit, as a real server keeps it.
inline constexpr size_t kBatchBytes = size_t(kMaxBsonSize) - 64 * 1024;

// ---- values: lookup, order and equality as the server compares them (fake_mongo_bson.cpp) ----

// Where a value's type sorts among the others (numbers compare with each other by value).
int TypeRank(bson_type_t t);

// A looked-up value; type EOD when the path is absent. The pointer data stays valid as long
// as the document it came from.
struct Val {
  bson_type_t type = BSON_TYPE_EOD;
  bson_iter_t it{};
};

Val Lookup(const bson_t* doc, const char* path);
Val IterVal(const bson_iter_t& it);
inline bool IsInt(bson_type_t t) { return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64; }
// -1, 0 or 1.
int Compare(const Val& a, const Val& b);
bool Truthy(const Val& v);

// Thrown inside command handlers; becomes {ok: 0, code, errmsg}.
struct CommandError {
  int code;
  std::string msg;
};

// The sub-document (or array) an iterator points at; the empty document otherwise.
BsonDoc SubDoc(const bson_iter_t& it);
// Appends `it`'s value under `key`.
void AppendIter(bson_t* out, const std::string& key, const bson_iter_t& it);

// ---- filters and updates of documents (fake_mongo_collections.cpp) ----

// A document whose first key is an operator ("$gt": ...).
bool IsOperatorDoc(const bson_iter_t& it);
// Refuses what the matcher does not know before any document is looked at, so an unsupported
// query fails on an empty collection too.
void ValidateFilter(const bson_t* filter);
bool Matches(const bson_t* doc, const bson_t* filter);

// A document as an ordered list of fields, each kept in a one-field holder {"v": value}.
struct FieldList {
  std::vector<std::pair<std::string, BsonDoc>> fields;

  static FieldList Of(const bson_t* doc) {
    FieldList f;
    bson_iter_t it;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) f.Set(bson_iter_key(&it), it);
    return f;
  }
  void Set(const std::string& key, const bson_iter_t& it) {
    bson_t* h = bson_new();
    AppendIter(h, "v", it);
    BsonDoc holder(h);
    bson_destroy(h);
    for (auto& [k, v] : fields)
      if (k == key) {
        v = holder;
        return;
      }
    fields.emplace_back(key, holder);
  }
  void Unset(const std::string& key) {
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == key; }),
                 fields.end());
  }
  bool Has(const std::string& key) const {
    for (auto& f : fields)
      if (f.first == key) return true;
    return false;
  }
  // _id first, as the server stores it.
  BsonDoc Build() const {
    bson_t out = BSON_INITIALIZER;
    auto put = [&](const std::string& k, const BsonDoc& holder) {
      bson_iter_t it;
      bson_iter_init_find(&it, holder.get(), "v");
      AppendIter(&out, k, it);
    };
    for (auto& [k, v] : fields)
      if (k == "_id") put(k, v);
    for (auto& [k, v] : fields)
      if (k != "_id") put(k, v);
    BsonDoc d(&out);
    bson_destroy(&out);
    return d;
  }
};

// `doc` with a new ObjectId first when it has no _id.
BsonDoc WithId(const BsonDoc& doc);
// Applies an update document (operators or a replacement) to `fields`.
void ApplyUpdate(FieldList& fields, const bson_t* u, bool inserting);

// ---- replies (fake_mongo_commands.cpp) ----

// {ok: 0, errmsg, code, codeName}.
BsonDoc ErrorDoc(int code, const std::string& msg);
// Ends a command reply built in `out` with "ok": 1 and hands it over (`out` is destroyed).
BsonDoc OkReply(bson_t* out);

// ---- the listener (fake_mongo_wire.cpp) ----

// A listening socket on 127.0.0.1 at a port chosen by the system.
int ListenLoopback(uint16_t* port);

}  // namespace fakemongo

struct FakeMongo::Request {
  BsonDoc body;
  std::map<std::string, std::vector<BsonDoc>> seqs;  // OP_MSG document sequences
  std::string name;
  std::string db;

  // The documents of an array argument, whether sent in the body or as a sequence.
  std::vector<BsonDoc> Docs(const std::string& field) const {
    auto s = seqs.find(field);
    if (s != seqs.end()) return s->second;
    std::vector<BsonDoc> out;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, body.get(), field.c_str())) return out;
    if (!BSON_ITER_HOLDS_ARRAY(&it)) throw fakemongo::CommandError{2, field + " must be an array"};
    BsonDoc list = fakemongo::SubDoc(it);
    bson_iter_t e;
    bson_iter_init(&e, list.get());
    while (bson_iter_next(&e)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&e)) throw fakemongo::CommandError{2, field + " entries must be objects"};
      out.push_back(fakemongo::SubDoc(e));
    }
    return out;
  }
  // The collection named by the command's first field.
  std::string Ns() const {
    std::string coll = body.Str(name);
    if (coll.empty()) throw fakemongo::CommandError{2, name + " needs a collection name"};
    if (db.empty()) throw fakemongo::CommandError{2, "no $db given"};
    return db + "." + coll;
  }
};

}  // namespace testsupport
