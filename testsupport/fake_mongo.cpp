/*
 * Speaks enough of the MongoDB wire protocol on loopback for a driver to run against collections
 * kept in memory. An accept thread starts one thread per connection. Each of those reads a framed
 * message, decodes it into a Request, has dispatch() answer it and writes the reply. Commands run
 * one at a time under mu_, which guards the data, cursors, scripted failures and records, while
 * connMu_ guards the table of connection threads. Handlers build on a small BSON layer (lookup,
 * comparison, filter matching, updates) and report failures by throwing CommandError, which
 * becomes an error reply. A second listener accepts connections and leaves them unanswered.
 */
#include "testsupport/fake_mongo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// Bits of the OP_MSG flag word: the first says four checksum bytes follow the sections, the second
// that the sender expects no reply to this message.
constexpr uint32_t kMsgChecksumPresent = 1u << 0;
constexpr uint32_t kMsgMoreToCome = 1u << 1;
// Told to the client in the hello reply; insert and update refuse a document that grows beyond it.
constexpr int32_t kMaxBsonSize = 16 * 1024 * 1024;
constexpr int32_t kMaxMessageSize = 48000000;
// A reply batch stays under the document limit, as a real server keeps it.
constexpr size_t kBatchBytes = size_t(kMaxBsonSize) - 64 * 1024;


// Integers on the wire are little-endian and may sit at any offset in a buffer, so the bytes are
// copied out before conversion instead of being read through an int pointer.
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return int32_t(BSON_UINT32_FROM_LE(uint32_t(v)));
}
void PutI32(std::string& out, int32_t v) {
  uint32_t le = BSON_UINT32_TO_LE(uint32_t(v));
  out.append(reinterpret_cast<const char*>(&le), 4);
}
void PutI64(std::string& out, int64_t v) {
  uint64_t le = BSON_UINT64_TO_LE(uint64_t(v));
  out.append(reinterpret_cast<const char*>(&le), 8);
}

// A recv may deliver part of what was asked, so this loops until n bytes are in. It returns false
// when the peer closes or an error occurs, even after a partial read; serve() then drops the
// connection, since the message framing is lost.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= size_t(r);
  }
  return true;
}
bool WriteFull(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Returns a listening socket that the caller must close, and stores its port in `port`. Throws
// when the socket cannot be created, bound or listened on.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so several fakes can run side by side; getsockname
  // below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// ---- values: lookup, order and equality as the server compares them ----

// Where a value's type sorts among the others (numbers compare with each other by value).
int TypeRank(bson_type_t t) {
  // An absent field (EOD) shares rank 2 with null, which makes a filter {a: null} match documents
  // that have no `a`. Types without a case of their own land on 13, just below the max key.
  switch (t) {
    case BSON_TYPE_MINKEY: return 1;
    case BSON_TYPE_EOD:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return 2;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: return 3;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return 4;
    case BSON_TYPE_DOCUMENT: return 5;
    case BSON_TYPE_ARRAY: return 6;
    case BSON_TYPE_BINARY: return 7;
    case BSON_TYPE_OID: return 8;
    case BSON_TYPE_BOOL: return 9;
    case BSON_TYPE_DATE_TIME: return 10;
    case BSON_TYPE_TIMESTAMP: return 11;
    case BSON_TYPE_REGEX: return 12;
    case BSON_TYPE_MAXKEY: return 14;
    default: return 13;
  }
}

// A looked-up value; type EOD when the path is absent. The pointer data stays valid as long
// as the document it came from.
struct Val {
  bson_type_t type = BSON_TYPE_EOD;
  // Holds a position in the document only when `type` is not EOD; for an absent path it stays
  // zeroed.
  bson_iter_t it{};
};

// Follows a dotted path: "a.b" finds b inside the document a. The result points into `doc` and
// copies nothing.
Val Lookup(const bson_t* doc, const char* path) {
  Val v;
  bson_iter_t it, found;
  if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, path, &found)) {
    v.type = bson_iter_type(&found);
    v.it = found;
  }
  return v;
}

// Wraps the element an iterator stands on, so that filter arguments and list entries can go
// through Compare() like looked-up fields.
Val IterVal(const bson_iter_t& it) {
  Val v;
  v.type = bson_iter_type(&it);
  v.it = it;
  return v;
}

bool IsInt(bson_type_t t) { return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64; }

// The result is exactly -1, 0 or 1, which lets the sort in cmdFind multiply it by a direction. It
// compares rather than subtracts, so large values cannot overflow.
template <class T>
int Cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by the shared prefix first, then the shorter one first: "ab" against "abc" ties over two
// bytes, then 2 < 3 gives -1.
int CmpRaw(const uint8_t* a, uint32_t al, const uint8_t* b, uint32_t bl) {
  int c = std::memcmp(a, b, std::min(al, bl));
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp3(al, bl);
}

// Orders two values: the type rank decides first, and the contents count only within one rank. The
// string "9" (rank 4) therefore sorts above the number 10 (rank 3). Filters, sorting and unique
// indexes all use this, so a change here affects all three.
int Compare(const Val& a, const Val& b) {
  int ra = TypeRank(a.type), rb = TypeRank(b.type);
  if (ra != rb) return Cmp3(ra, rb);
  bson_iter_t ia = a.it, ib = b.it;
  switch (ra) {
    case 3: {
      // Two integers are compared as 64-bit values, without a detour through floating point. A
      // mixed pair, such as int32 3 and double 3.0, meets as long double and gives 0.
      if (IsInt(a.type) && IsInt(b.type)) return Cmp3(bson_iter_as_int64(&ia), bson_iter_as_int64(&ib));
      auto num = [](bson_iter_t* i, bson_type_t t) -> long double {
        if (t == BSON_TYPE_DOUBLE) return bson_iter_double(i);
        if (IsInt(t)) return (long double)bson_iter_as_int64(i);
        return 0;  // decimal128: never written by the driver
      };
      return Cmp3(num(&ia, a.type), num(&ib, b.type));
    }
    case 4: {
      uint32_t al = 0, bl = 0;
      const char* as = bson_iter_utf8(&ia, &al);
      const char* bs = bson_iter_utf8(&ib, &bl);
      return CmpRaw(reinterpret_cast<const uint8_t*>(as), al, reinterpret_cast<const uint8_t*>(bs), bl);
    }
    // Nested values are compared by their encoded bytes, so field order and number types inside
    // them count: {a: 1, b: 2} differs from {b: 2, a: 1}, and int32 1 differs from int64 1.
    case 5:
    case 6: {
      uint32_t al = 0, bl = 0;
      const uint8_t *ad = nullptr, *bd = nullptr;
      if (a.type == BSON_TYPE_DOCUMENT) bson_iter_document(&ia, &al, &ad); else bson_iter_array(&ia, &al, &ad);
      if (b.type == BSON_TYPE_DOCUMENT) bson_iter_document(&ib, &bl, &bd); else bson_iter_array(&ib, &bl, &bd);
      return CmpRaw(ad, al, bd, bl);
    }
    case 7: {
      bson_subtype_t as, bs;
      uint32_t al = 0, bl = 0;
      const uint8_t *ad = nullptr, *bd = nullptr;
      bson_iter_binary(&ia, &as, &al, &ad);
      bson_iter_binary(&ib, &bs, &bl, &bd);
      // Binary values order by length, then subtype, then content, so the single byte ff sorts
      // before the two bytes 00 00.
      if (al != bl) return Cmp3(al, bl);
      if (as != bs) return Cmp3(int(as), int(bs));
      return CmpRaw(ad, al, bd, bl);
    }
    case 8: {
      int c = bson_oid_compare(bson_iter_oid(&ia), bson_iter_oid(&ib));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 9: return Cmp3(int(bson_iter_bool(&ia)), int(bson_iter_bool(&ib)));
    case 10: return Cmp3(bson_iter_date_time(&ia), bson_iter_date_time(&ib));
    case 11: {
      uint32_t at, ai, bt, bi;
      bson_iter_timestamp(&ia, &at, &ai);
      bson_iter_timestamp(&ib, &bt, &bi);
      return at != bt ? Cmp3(at, bt) : Cmp3(ai, bi);
    }
    // Ranks without a case above carry no further order here: null, undefined and an absent field
    // all come out equal.
    default: return 0;
  }
}

// Decides what a flag-like value means in $exists and in projections. Zero, false, null and an
// absent value are false; types not listed, including an empty string, count as true.
bool Truthy(const Val& v) {
  bson_iter_t i = v.it;
  switch (v.type) {
    case BSON_TYPE_EOD:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return false;
    case BSON_TYPE_BOOL: return bson_iter_bool(&i);
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: return bson_iter_as_int64(&i) != 0;
    case BSON_TYPE_DOUBLE: return bson_iter_double(&i) != 0;
    default: return true;
  }
}

// Thrown inside command handlers; becomes {ok: 0, code, errmsg}.
struct CommandError {
  // `code` and `msg` go to the client as they are, so the numbers must be ones a driver
  // understands. dispatch() is where this type is caught.
  int code;
  std::string msg;
};

// Copies an embedded document or array into a BsonDoc of its own, so the result outlives the
// iterator's document. A value of another type, or one that fails validation, gives an empty
// document, which the caller cannot tell from a real empty one.
BsonDoc SubDoc(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_t i = it;
  if (BSON_ITER_HOLDS_DOCUMENT(&i)) bson_iter_document(&i, &len, &data);
  else if (BSON_ITER_HOLDS_ARRAY(&i)) bson_iter_array(&i, &len, &data);
  if (!data) return BsonDoc();
  auto d = BsonDoc::FromData(data, len);
  return d ? *d : BsonDoc();
}

// Looks at the first key in place, without copying: {"$gt": 1} is an operator document, {"b": 1}
// is not. An empty document has no first key and so counts as a plain value to be compared for
// equality.
bool IsOperatorDocLite(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  bson_iter_t sub, i = it;
  return bson_iter_recurse(&i, &sub) && bson_iter_next(&sub) && bson_iter_key(&sub)[0] == '$';
}

// Makes the same first-key test on a validated copy of the value; the matcher and the upsert code
// use this one.
bool IsOperatorDoc(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  BsonDoc sub = SubDoc(it);
  bson_iter_t si;
  return bson_iter_init(&si, sub.get()) && bson_iter_next(&si) && bson_iter_key(&si)[0] == '$';
}

bool Matches(const bson_t* doc, const bson_t* filter);

// Refuses what the matcher does not know before any document is looked at, so an unsupported
// query fails on an empty collection too.
void ValidateFilter(const bson_t* filter) {
  // Must stay in step with the branches in MatchOperators(). A name listed here but missing there
  // would pass this check and then fail at the first document examined.
  static const char* const kOps[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$in", "$nin"};
  bson_iter_t it;
  if (!bson_iter_init(&it, filter)) throw CommandError{2, "bad filter"};
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (key == "$and" || key == "$or") {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) throw CommandError{2, key + " must be an array"};
      bson_iter_t e;
      bson_iter_recurse(&it, &e);
      while (bson_iter_next(&e)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&e)) throw CommandError{2, key + " entries must be objects"};
        uint32_t len;
        const uint8_t* data;
        bson_iter_document(&e, &len, &data);
        // A view over the entry's bytes, with no copy and nothing to destroy; it is valid while
        // `filter` is.
        bson_t sub;
        bson_init_static(&sub, data, len);
        // Entries are filters in their own right, so an $or nested inside an $and is checked to
        // the same depth as the matcher will go.
        ValidateFilter(&sub);
      }
      continue;
    }
    if (key[0] == '$') throw CommandError{2, "unknown top level operator: " + key};
    // A plain value is matched by equality, which accepts any type, so there is nothing further to
    // check.
    if (!IsOperatorDocLite(it)) continue;
    bson_iter_t op;
    bson_iter_recurse(&it, &op);
    while (bson_iter_next(&op)) {
      std::string name = bson_iter_key(&op);
      if (std::find(std::begin(kOps), std::end(kOps), name) == std::end(kOps))
        throw CommandError{2, "unknown operator: " + name + " (not supported by the fake)"};
      if ((name == "$in" || name == "$nin") && !BSON_ITER_HOLDS_ARRAY(&op))
        throw CommandError{2, name + " needs an array"};
    }
  }
}

// True when each operator in `ops` holds for the field. For {$gte: 3, $lt: 7} the value 7 passes
// the first and fails the second, so the result is false.
bool MatchOperators(const Val& field, const bson_t* ops) {
  bson_iter_t op;
  bson_iter_init(&op, ops);
  while (bson_iter_next(&op)) {
    std::string name = bson_iter_key(&op);
    Val arg = IterVal(op);
    // Range operators apply within one type rank. Without this test {$gt: 5} would match the
    // string "9", because strings rank above numbers. An absent field fails every range test, even
    // against null.
    bool comparable = TypeRank(field.type) == TypeRank(arg.type) && field.type != BSON_TYPE_EOD;
    bool ok;
    // Equality skips the `comparable` test: an absent field equals null, and it satisfies {$ne: 5}
    // because the ranks differ.
    if (name == "$eq") ok = Compare(field, arg) == 0;
    else if (name == "$ne") ok = Compare(field, arg) != 0;
    else if (name == "$gt") ok = comparable && Compare(field, arg) > 0;
    else if (name == "$gte") ok = comparable && Compare(field, arg) >= 0;
    else if (name == "$lt") ok = comparable && Compare(field, arg) < 0;
    else if (name == "$lte") ok = comparable && Compare(field, arg) <= 0;
    else if (name == "$exists") ok = (field.type != BSON_TYPE_EOD) == Truthy(arg);
    else if (name == "$in" || name == "$nin") {
      if (arg.type != BSON_TYPE_ARRAY) throw CommandError{2, name + " needs an array"};
      // List entries use the same equality as $eq, so a null in the list matches an absent field.
      // With an empty list $in is false and $nin is true.
      bool any = false;
      BsonDoc list = SubDoc(op);
      bson_iter_t e;
      bson_iter_init(&e, list.get());
      while (bson_iter_next(&e)) any = any || Compare(field, IterVal(e)) == 0;
      ok = name == "$in" ? any : !any;
    } else {
      throw CommandError{2, "unknown operator: " + name + " (not supported by the fake)"};
    }
    if (!ok) return false;
  }
  return true;
}

// Decides whether a document passes a filter. Top-level entries are joined by "and", so the first
// that fails ends the search, and an empty filter matches everything.
bool Matches(const bson_t* doc, const bson_t* filter) {
  bson_iter_t it;
  if (!bson_iter_init(&it, filter)) return false;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (key == "$and" || key == "$or") {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) throw CommandError{2, key + " must be an array"};
      BsonDoc list = SubDoc(it);
      bson_iter_t e;
      bson_iter_init(&e, list.get());
      // These start values settle the empty array: an empty $and holds, an empty $or does not.
      bool all = true, any = false;
      while (bson_iter_next(&e)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&e)) throw CommandError{2, key + " entries must be objects"};
        bool m = Matches(doc, SubDoc(e).get());
        all = all && m;
        any = any || m;
      }
      if (key == "$and" ? !all : !any) return false;
      continue;
    }
    if (key[0] == '$') throw CommandError{2, "unknown top level operator: " + key};
    Val field = Lookup(doc, key.c_str());
    // {a: {$gt: 1}} is taken as operators, while {a: {b: 1}} asks for `a` to equal the whole
    // document {b: 1}.
    if (IsOperatorDoc(it)) {
      if (!MatchOperators(field, SubDoc(it).get())) return false;
    } else if (Compare(field, IterVal(it)) != 0) {
      return false;
    }
  }
  return true;
}

// Appends `it`'s value under `key`.
void AppendIter(bson_t* out, const std::string& key, const bson_iter_t& it) {
  bson_append_iter(out, key.c_str(), int(key.size()), &it);
}

// A document as an ordered list of fields, each kept in a one-field holder {"v": value}.
struct FieldList {
  // Kept as a vector and not a map because field order is part of a BSON document: it affects the
  // stored bytes and thus comparison.
  std::vector<std::pair<std::string, BsonDoc>> fields;

  // Splits a document into its top-level fields. Going through Set() means a repeated key keeps
  // its first position and its last value.
  static FieldList Of(const bson_t* doc) {
    FieldList f;
    bson_iter_t it;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) f.Set(bson_iter_key(&it), it);
    return f;
  }
  // Sets or adds a field. An existing name keeps its place, so setting `a` in {a, b} leaves `a`
  // first; a new name goes to the end.
  void Set(const std::string& key, const bson_iter_t& it) {
    bson_t* h = bson_new();
    AppendIter(h, "v", it);
    // The BsonDoc constructor copies, so `h` still belongs to this function and has to be
    // destroyed here.
    BsonDoc holder(h);
    bson_destroy(h);
    for (auto& [k, v] : fields)
      if (k == key) {
        v = holder;
        return;
      }
    fields.emplace_back(key, holder);
  }
  // Removes the field if it is there; a missing name changes nothing.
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

// Gives a document without an _id a fresh ObjectId in front. An _id that is present is kept as it
// is, even when its value is null.
BsonDoc WithId(const BsonDoc& doc) {
  if (doc.Has("_id")) return doc;
  bson_t out = BSON_INITIALIZER;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(&out, "_id", &oid);
  bson_concat(&out, doc.get());
  BsonDoc d(&out);
  bson_destroy(&out);
  return d;
}

// Applies an update document (operators or a replacement) to `fields`.
void ApplyUpdate(FieldList& fields, const bson_t* u, bool inserting) {
  bson_iter_t it;
  bson_iter_init(&it, u);
  // The first key settles which kind of update this is, and each later key must agree: {$set:
  // {...}, x: 1} fails with code 9. An empty update has no operators and so counts as a
  // replacement.
  bool first = true, ops = false;
  while (bson_iter_next(&it)) {
    bool isOp = bson_iter_key(&it)[0] == '$';
    if (first) ops = isOp;
    else if (isOp != ops) throw CommandError{9, "update mixes operators and fields"};
    first = false;
  }
  if (!ops) {  // replacement: keeps the _id
    // Replacing {_id: 7, a: 1} with {b: 2} gives {_id: 7, b: 2}, while a replacement that brings
    // its own _id keeps that one. On an upsert, the same rule carries over an _id taken from the
    // query and drops the query's other fields.
    FieldList repl = FieldList::Of(u);
    for (auto& f : fields.fields)
      if (f.first == "_id" && !repl.Has("_id")) repl.fields.insert(repl.fields.begin(), f);
    fields = repl;
    return;
  }
  bson_iter_init(&it, u);
  while (bson_iter_next(&it)) {
    std::string op = bson_iter_key(&it);
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) throw CommandError{9, op + " needs an object"};
    if (op != "$set" && op != "$unset" && op != "$setOnInsert")
      throw CommandError{9, "update operator " + op + " is not supported by the fake"};
    // $setOnInsert takes effect only on the upsert path, where `inserting` is true; for a matched
    // document it is skipped.
    if (op == "$setOnInsert" && !inserting) continue;
    BsonDoc args = SubDoc(it);
    bson_iter_t a;
    bson_iter_init(&a, args.get());
    while (bson_iter_next(&a)) {
      std::string key = bson_iter_key(&a);
      // FieldList knows top-level names only. Setting "a.b" through it would create a field
      // literally named "a.b", so such paths are refused.
      if (key.find('.') != std::string::npos)
        throw CommandError{9, "dotted update paths are not supported by the fake: " + key};
      if (op == "$unset") fields.Unset(key);
      else fields.Set(key, a);
    }
  }
}

// Builds the {ok: 0} reply. Codes without a name in the chain below are labelled BadValue, so
// `code` is what tells them apart.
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

}  // namespace

// ---------------- BsonDoc ----------------

struct BsonDoc::Holder {
  // Takes ownership of `d` and frees it with the last BsonDoc that shares it. Copying is deleted
  // because two holders of one pointer would free it twice.
  explicit Holder(bson_t* d) : b(d) {}
  ~Holder() { bson_destroy(b); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bson_t* b;
};

// Starts as an empty document instead of a null pointer, so get() and Size() work on a
// default-constructed value.
BsonDoc::BsonDoc() : doc_(std::make_shared<Holder>(bson_new())) {}
// Makes a deep copy; the caller keeps its own bson_t and must still destroy it. Copies between
// BsonDoc objects share one holder instead.
BsonDoc::BsonDoc(const bson_t* doc) : doc_(std::make_shared<Holder>(bson_copy(doc))) {}

namespace {
// Ends a command reply built in `out` with "ok": 1 and hands it over (`out` is destroyed).
BsonDoc OkReply(bson_t* out) {
  BSON_APPEND_DOUBLE(out, "ok", 1.0);
  BsonDoc d(out);
  bson_destroy(out);
  return d;
}
}  // namespace
const bson_t* BsonDoc::get() const { return doc_->b; }
// The encoded length in bytes, including the length prefix and terminator: an empty document has
// 5.
size_t BsonDoc::Size() const { return doc_->b->len; }

// Copies and checks bytes that came from the network. The first call refuses a wrong overall
// length, and bson_validate then walks the elements, so later iteration does not meet a broken
// one. Returns nullopt on failure.
std::optional<BsonDoc> BsonDoc::FromData(const uint8_t* data, size_t len) {
  bson_t* b = bson_new_from_data(data, len);
  if (!b) return std::nullopt;
  size_t off = 0;
  if (!bson_validate(b, BSON_VALIDATE_NONE, &off)) {
    bson_destroy(b);
    return std::nullopt;
  }
  BsonDoc d;
  // Hands `b` to the holder directly, which saves the copy that the bson_t constructor would make.
  d.doc_ = std::make_shared<Holder>(b);
  return d;
}

// Meant for documents spelled out in code: malformed JSON prints the parser's message and aborts
// the process instead of returning an error.
BsonDoc BsonDoc::FromJson(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &err);
  if (!b) {
    std::fprintf(stderr, "BsonDoc::FromJson: %s: %s\n", err.message, json.c_str());
    std::abort();
  }
  BsonDoc d;
  d.doc_ = std::make_shared<Holder>(b);
  return d;
}

// The canonical form keeps number types apart, so int32 1 prints as {"$numberInt": "1"}.
// cmdCreateIndexes relies on this text to compare index keys.
std::string BsonDoc::Json() const {
  size_t len = 0;
  char* s = bson_as_canonical_extended_json(get(), &len);
  std::string out = s ? std::string(s, len) : std::string();
  bson_free(s);
  return out;
}

// A field holding null counts as present; only a missing path gives false.
bool BsonDoc::Has(const std::string& path) const { return Type(path) != BSON_TYPE_EOD; }
bson_type_t BsonDoc::Type(const std::string& path) const { return Lookup(get(), path.c_str()).type; }

// Reads int32, int64 or double, cutting off a fraction (2.9 gives 2). A missing path or another
// type gives 0, which the command handlers use as "not set" for skip, limit and batchSize.
int64_t BsonDoc::Int(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (IsInt(v.type)) return bson_iter_as_int64(&v.it);
  if (v.type == BSON_TYPE_DOUBLE) return int64_t(bson_iter_double(&v.it));
  return 0;
}
std::string BsonDoc::Str(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (v.type != BSON_TYPE_UTF8) return "";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&v.it, &len);
  // Built with the stored length, so a string containing zero bytes is returned whole.
  return std::string(s, len);
}
bool BsonDoc::Bool(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  // Only a real boolean true counts; the number 1 gives false.
  return v.type == BSON_TYPE_BOOL && bson_iter_bool(&v.it);
}
std::string BsonDoc::Bytes(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (v.type != BSON_TYPE_BINARY) return "";
  bson_subtype_t st;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&v.it, &st, &len, &data);
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string BsonDoc::OidHex(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (v.type != BSON_TYPE_OID) return "";
  // 24 hex digits and the terminating zero that bson_oid_to_string writes.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&v.it), hex);
  return hex;
}
// A missing path gives an empty document, so a find without "filter" matches everything and one
// without "sort" has no sort keys. An array comes back as a document with keys "0", "1" and so on.
BsonDoc BsonDoc::Sub(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (v.type != BSON_TYPE_DOCUMENT && v.type != BSON_TYPE_ARRAY) return BsonDoc();
  return SubDoc(v.it);
}
// Top-level names in stored order. Order matters to serve(), which takes the first key of a
// command as its name.
std::vector<std::string> BsonDoc::Keys() const {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (bson_iter_init(&it, get()))
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

// ---------------- FakeMongo ----------------

struct FakeMongo::Request {
  // One decoded command, whichever message format carried it; `name` is the body's first key.
  BsonDoc body;
  std::map<std::string, std::vector<BsonDoc>> seqs;  // OP_MSG document sequences
  std::string name;
  std::string db;

  // The documents of an array argument, whether sent in the body or as a sequence.
  std::vector<BsonDoc> Docs(const std::string& field) const {
    // Drivers usually send bulk writes as a separate sequence, and that takes precedence over a
    // field in the body. If neither is present the list is empty and the handler has nothing to
    // do.
    auto s = seqs.find(field);
    if (s != seqs.end()) return s->second;
    std::vector<BsonDoc> out;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, body.get(), field.c_str())) return out;
    if (!BSON_ITER_HOLDS_ARRAY(&it)) throw CommandError{2, field + " must be an array"};
    BsonDoc list = SubDoc(it);
    bson_iter_t e;
    bson_iter_init(&e, list.get());
    while (bson_iter_next(&e)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&e)) throw CommandError{2, field + " entries must be objects"};
      out.push_back(SubDoc(e));
    }
    return out;
  }
  // The collection named by the command's first field.
  std::string Ns() const {
    // For {"find": "users", "$db": "app"} this gives "app.users", the key used in data_. getMore
    // cannot use it, since its first field holds the cursor id.
    std::string coll = body.Str(name);
    if (coll.empty()) throw CommandError{2, name + " needs a collection name"};
    if (db.empty()) throw CommandError{2, "no $db given"};
    return db + "." + coll;
  }
};

FakeMongo::FakeMongo() {
  // The socket listens before the thread starts, so Uri() is usable once the constructor returns;
  // early connections wait in the kernel's queue.
  listenFd_ = ListenLoopback(&port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeMongo::~FakeMongo() { Stop(); }

std::string FakeMongo::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

void FakeMongo::Stop() {
  // The exchange lets the first call do the work and turns later ones into no-ops, as when the
  // destructor follows an explicit Stop(). The flag is set before the shutdown so that the woken
  // accept loop sees it and returns.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the socket is closed: after this no new connection thread can appear, and the
  // descriptor number cannot be reused while accept4 still holds it.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  // Threads are moved out under the lock but joined outside it, because serve() takes connMu_ on
  // its way out and would otherwise deadlock with this loop. Shutting the sockets down wakes
  // threads blocked in recv. The loop ends when a pass finds nothing left to join.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(connMu_);
      for (auto& [fd, t] : conns_) {
        ::shutdown(fd, SHUT_RDWR);
        threads.push_back(std::move(t));
      }
      conns_.clear();
      for (auto& t : finished_) threads.push_back(std::move(t));
      finished_.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

void FakeMongo::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // An interrupted call, or a client that gave up before being accepted, says nothing about
      // the listener, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Replies can be small, and without this option the kernel may hold them back to merge them,
    // which would distort timings.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_++;
    std::vector<std::thread> done;
    {
      // Held while the thread is created and stored, so even a connection that ends at once finds
      // its own entry in conns_ when serve() finishes.
      std::lock_guard<std::mutex> lk(connMu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.emplace(fd, std::thread([this, fd] { serve(fd); }));
      // A thread cannot join itself, so ended ones wait in finished_ and are joined here at the
      // next accept. This stops them piling up over many short connections.
      done.swap(finished_);
    }
    for (auto& t : done)
      if (t.joinable()) t.join();
  }
}

void FakeMongo::serve(int fd) {
  const int32_t connectionId = nextConnectionId_++;
  for (;;) {
    // The standard message header: total length, request id, the id being answered, op code.
    // Offset 8 is skipped because requests do not need it.
    uint8_t header[16];
    if (!ReadFull(fd, header, sizeof header)) break;
    int32_t len = ReadI32(header), requestId = ReadI32(header + 4), opCode = ReadI32(header + 12);
    // The length includes the 16 header bytes, so a smaller value would make the body size below
    // wrap around. The upper bound keeps a garbage length from causing a huge allocation.
    if (len < 16 || len > kMaxMessageSize + 16 * 1024) break;
    std::vector<uint8_t> body(size_t(len) - 16);
    if (!body.empty() && !ReadFull(fd, body.data(), body.size())) break;

    Request req;
    bool reply = true;
    std::string out;
    if (opCode == kOpQuery) {
      // flags, full collection name, skip, number to return, the query document.
      size_t p = 4;
      const char* ns = reinterpret_cast<const char*>(body.data() + p);
      size_t nsLen = strnlen(ns, body.size() - p);
      if (p + nsLen >= body.size()) break;
      std::string nsName(ns, nsLen);
      // Steps over the name's terminator and two 4-byte numbers, the skip and the return count, to
      // reach the query document.
      p += nsLen + 1 + 8;
      if (p + 4 > body.size()) break;
      int32_t dlen = ReadI32(body.data() + p);
      // 5 bytes is the smallest BSON document: a 4-byte length and a terminator.
      if (dlen < 5 || p + size_t(dlen) > body.size()) break;
      auto q = BsonDoc::FromData(body.data() + p, size_t(dlen));
      if (!q) break;
      // Legacy clients may wrap the command in "$query" to send options beside it; the command
      // itself is the inner document.
      if (q->Has("$query")) q = q->Sub("$query");
      auto keys = q->Keys();
      req.body = *q;
      req.name = keys.empty() ? "" : keys[0];
      // A namespace such as "admin.$cmd" gives the database "admin".
      req.db = nsName.substr(0, nsName.find('.'));
      BsonDoc answer;
      const bool isHello = req.name == "hello" || req.name == "isMaster" || req.name == "ismaster";
      if (isHello && nsName.size() > 5 && nsName.compare(nsName.size() - 5, 5, ".$cmd") == 0) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          // Recorded under one name whatever spelling the client used, so tests can look for
          // "hello" alone.
          commands_.push_back("hello");
        }
        answer = helloReply(req.name != "hello");
        // connectionId is per connection.
        bson_t patched = BSON_INITIALIZER;
        // helloReply() does not know the connection, so its placeholder is left out of this copy
        // and the real number is appended.
        bson_copy_to_excluding_noinit(answer.get(), &patched, "connectionId", nullptr);
        BSON_APPEND_INT32(&patched, "connectionId", connectionId);
        answer = BsonDoc(&patched);
        bson_destroy(&patched);
        legacyHellos_++;
      } else {
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(req.name);
        // Any other OP_QUERY is answered with an error and noted, so a test can see that a client
        // used the old format for more than its handshake.
        refused_.push_back("OP_QUERY " + req.name);
        answer = ErrorDoc(59, "OP_QUERY is only answered for the first hello, not '" + req.name + "'");
      }
      std::string msg;
      PutI32(msg, 0);  // response flags
      PutI64(msg, 0);  // cursor id
      PutI32(msg, 0);  // starting from
      PutI32(msg, 1);  // number returned
      msg.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer.Size());
      // The length field counts its own header, hence the 16.
      PutI32(out, int32_t(16 + msg.size()));
      PutI32(out, nextRequestId_++);
      // Echoes the client's request id, which is how a driver pairs a reply with its request.
      PutI32(out, requestId);
      PutI32(out, kOpReply);
      out += msg;
    } else if (opCode == kOpMsg) {
      // The least there can be is four flag bytes and one section-kind byte.
      if (body.size() < 5) break;
      uint32_t flags = uint32_t(ReadI32(body.data()));
      // The low 16 bits are those a receiver must understand. The mask covers bits 2 to 15,
      // leaving out the two handled here; higher bits are optional and ignored.
      if (flags & 0xFFFCu) break;  // an unknown required flag: the server closes
      size_t end = body.size();
      if (flags & kMsgChecksumPresent) {
        // Four bytes of flags, one kind byte and four of checksum make 9. The checksum is then cut
        // off so that the section loop does not read it as a section.
        if (end < 9) break;
        end -= 4;
      }
      // The command still runs when the client wants no answer; only the write at the bottom of
      // the loop is skipped.
      reply = !(flags & kMsgMoreToCome);
      size_t p = 4;
      bool bad = false, haveBody = false;
      while (p < end && !bad) {
        uint8_t kind = body[p++];
        if (kind == 0) {
          if (p + 4 > end) { bad = true; break; }
          int32_t dlen = ReadI32(body.data() + p);
          if (dlen < 5 || p + size_t(dlen) > end) { bad = true; break; }
          auto d = BsonDoc::FromData(body.data() + p, size_t(dlen));
          if (!d) { bad = true; break; }
          req.body = *d;
          haveBody = true;
          p += size_t(dlen);
        } else if (kind == 1) {
          if (p + 4 > end) { bad = true; break; }
          int32_t slen = ReadI32(body.data() + p);
          // A sequence's length includes its own four bytes, and its identifier needs at least a
          // terminator, so 5 is the minimum.
          if (slen < 5 || p + size_t(slen) > end) { bad = true; break; }
          size_t sEnd = p + size_t(slen), q = p + 4;
          const char* id = reinterpret_cast<const char*>(body.data() + q);
          size_t idLen = strnlen(id, sEnd - q);
          if (q + idLen >= sEnd) { bad = true; break; }
          std::string ident(id, idLen);
          q += idLen + 1;
          // The entry is created even if no documents follow, so Docs() reports an empty sequence
          // instead of turning to the body.
          auto& list = req.seqs[ident];
          while (q < sEnd) {
            if (q + 4 > sEnd) { bad = true; break; }
            int32_t dlen = ReadI32(body.data() + q);
            if (dlen < 5 || q + size_t(dlen) > sEnd) { bad = true; break; }
            auto d = BsonDoc::FromData(body.data() + q, size_t(dlen));
            if (!d) { bad = true; break; }
            list.push_back(*d);
            q += size_t(dlen);
          }
          // Also reached after an inner break; `bad` is set by then and ends the outer loop.
          p = sEnd;
        } else {
          bad = true;
        }
      }
      // Without a well-formed body there is no command to answer, so the connection is closed
      // instead of sending an error document.
      if (bad || !haveBody) break;
      auto keys = req.body.Keys();
      req.name = keys.empty() ? "" : keys[0];
      req.db = req.body.Str("$db");
      BsonDoc answer = dispatch(req);
      if (req.name == "hello" || req.name == "isMaster" || req.name == "ismaster") {
        bson_t patched = BSON_INITIALIZER;
        bson_copy_to_excluding_noinit(answer.get(), &patched, "connectionId", nullptr);
        BSON_APPEND_INT32(&patched, "connectionId", connectionId);
        answer = BsonDoc(&patched);
        bson_destroy(&patched);
      }
      std::string msg;
      PutI32(msg, 0);  // flags
      // Section kind 0: the reply is a single body document.
      msg.push_back(0);
      msg.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer.Size());
      PutI32(out, int32_t(16 + msg.size()));
      PutI32(out, nextRequestId_++);
      PutI32(out, requestId);
      PutI32(out, kOpMsg);
      out += msg;
    } else {
      break;  // OP_COMPRESSED and the retired op codes are never negotiated
    }
    if (reply && !WriteFull(fd, out)) break;
  }
  // Moves this thread's handle to finished_ for someone else to join. If Stop() has already taken
  // it, the lookup finds nothing. The entry is erased before the close because the kernel may give
  // the same descriptor number to the next connection at once. Closing under the lock also means
  // Stop() shuts down descriptors that are still open.
  std::lock_guard<std::mutex> lk(connMu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) {
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
  ::close(fd);
}

// Describes a writable server that names no replica set, so drivers treat it as a standalone.
// `legacyName` picks the field that an isMaster caller looks for.
BsonDoc FakeMongo::helloReply(bool legacyName) {
  bson_t out = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&out, "helloOk", true);
  BSON_APPEND_BOOL(&out, legacyName ? "ismaster" : "isWritablePrimary", true);
  BSON_APPEND_INT32(&out, "maxBsonObjectSize", kMaxBsonSize);
  BSON_APPEND_INT32(&out, "maxMessageSizeBytes", kMaxMessageSize);
  BSON_APPEND_INT32(&out, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(&out, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
  // A placeholder that serve() replaces with the connection's own number.
  BSON_APPEND_INT32(&out, "connectionId", 0);
  BSON_APPEND_INT32(&out, "minWireVersion", 0);
  BSON_APPEND_INT32(&out, "maxWireVersion", 17);
  BSON_APPEND_BOOL(&out, "readOnly", false);
  return OkReply(&out);
}

// Runs one command. mu_ is held from start to end, so each command is atomic towards other
// connections, and the handlers and their helpers must not lock it again. That rules out calling
// public accessors such as Count() from them.
BsonDoc FakeMongo::dispatch(const Request& req) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string& n = req.name;
  const bool isHello = n == "hello" || n == "isMaster" || n == "ismaster";
  // Recorded before any failure is injected, so commands that fail are listed too.
  commands_.push_back(isHello ? "hello" : n);
  // FAKE_MONGO_TRACE=1 shows each command (document sequences by their sizes) on stderr.
  static const bool trace = std::getenv("FAKE_MONGO_TRACE") != nullptr;
  if (trace && !isHello) {
    std::string line = req.body.Json();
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
  // Handshakes are exempt from scripted failures, so a driver can still connect while its commands
  // fail.
  if (!isHello) {
    auto f = failures_.find(n);
    // `after` runs down before `times`: with after 1 and times 2, the first call goes through, the
    // second and third fail, and the fourth is handled normally.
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
    // Turns the exception into a reply and keeps the connection open. Changes a handler made
    // before throwing stay in place.
    return ErrorDoc(e.code, e.msg);
  }
  // Reached by names that have no handler; keeping them lets a test find commands the fake does
  // not cover.
  refused_.push_back(n);
  return ErrorDoc(59, "no such command: '" + n + "'");
}

// Finds a collection or creates it with its unique _id index. Write commands come through here,
// while find, delete and listIndexes search data_ directly, so that they do not create what they
// ask about.
FakeMongo::Collection& FakeMongo::collection(const std::string& ns) {
  auto it = data_.find(ns);
  if (it != data_.end()) return it->second;
  Collection c;
  Index id;
  id.name = "_id_";
  id.key = BsonDoc::FromJson(R"({"_id": 1})");
  id.unique = true;
  // The description listIndexes returns, kept apart from `key`, which the duplicate check uses.
  id.indexDoc = BsonDoc::FromJson(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})");
  c.indexes.push_back(id);
  return data_.emplace(ns, std::move(c)).first->second;
}

// Returns the duplicate-key message for the first unique index `doc` would violate, or "" if there
// is none. `skip` is the position of the document being replaced, so that it does not clash with
// itself; -1 skips nothing. All keys of an index must match: on (a, b), {1, 2} and {1, 3} do not
// collide. Absent fields compare equal, so two documents lacking the key do.
std::string FakeMongo::uniqueViolation(const std::string& ns, const Collection& c,
                                       const BsonDoc& doc, long skip) const {
  for (const Index& ix : c.indexes) {
    if (!ix.unique) continue;
    auto keys = ix.key.Keys();
    for (size_t i = 0; i < c.docs.size(); ++i) {
      if (long(i) == skip) continue;
      bool same = true;
      for (auto& k : keys)
        same = same && Compare(Lookup(doc.get(), k.c_str()), Lookup(c.docs[i].get(), k.c_str())) == 0;
      if (same)
        return "E11000 duplicate key error collection: " + ns + " index: " + ix.name + " dup key";
    }
  }
  return "";
}

// Returns the end, exclusive, of the batch that starts at `from`. The client's batchSize, the
// test's cap and the byte limit all apply, and whichever is reached first wins; zero turns either
// count off. With 5 documents and batchSize 2, the batches end at 2, 4 and 5.
size_t FakeMongo::batchEnd(const std::vector<BsonDoc>& docs, size_t from, int64_t batchSize) const {
  size_t to = from, bytes = 0;
  while (to < docs.size()) {
    if (batchSize > 0 && int64_t(to - from) >= batchSize) break;
    if (maxBatchDocs_ > 0 && to - from >= maxBatchDocs_) break;
    // The `to > from` part admits the first document whatever its size; otherwise a very large one
    // would give empty batches without end.
    if (to > from && bytes + docs[to].Size() > kBatchBytes) break;
    bytes += docs[to].Size();
    ++to;
  }
  return to;
}

// Builds a cursor reply from docs[from, to). Array keys restart at "0" in each batch, as BSON
// arrays require. Cursor id 0 tells the client that nothing is left.
BsonDoc FakeMongo::batchReply(int64_t cursorId, const std::string& ns, const char* field,
                              const std::vector<BsonDoc>& docs, size_t from, size_t to) {
  bson_t out = BSON_INITIALIZER, cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(&out, "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, field, &batch);
  for (size_t i = from; i < to; ++i) {
    std::string key = std::to_string(i - from);
    bson_append_document(&batch, key.c_str(), int(key.size()), docs[i].get());
  }
  bson_append_array_end(&cursor, &batch);
  BSON_APPEND_INT64(&cursor, "id", cursorId);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(&out, &cursor);
  return OkReply(&out);
}

// Runs filter, sort, skip, limit, projection and batching in that order. Sorting before projection
// lets a sort use fields the client does not want back.
BsonDoc FakeMongo::cmdFind(const Request& r) {
  const std::string ns = r.Ns();
  BsonDoc filter = r.body.Sub("filter"), sort = r.body.Sub("sort"), proj = r.body.Sub("projection");
  // These options would change the result, so they are refused rather than ignored.
  for (const char* opt : {"hint", "collation", "min", "max", "let", "allowDiskUse", "tailable", "awaitData"})
    if (r.body.Has(opt)) throw CommandError{2, std::string("find option ") + opt + " is not supported by the fake"};
  ValidateFilter(filter.get());
  int64_t skip = r.body.Int("skip"), limit = r.body.Int("limit"), batchSize = r.body.Int("batchSize");
  bool single = r.body.Bool("singleBatch");
  // A negative limit is the older way to ask for that many documents in a single batch: -5 becomes
  // limit 5 without a cursor.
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
    // Stable, so documents with equal sort keys keep their insertion order, and returning false on
    // a tie keeps the ordering strict as the algorithm requires. For a descending key a comparison
    // of 1 times -1 is below zero, which puts the larger value first.
    std::stable_sort(found.begin(), found.end(), [&](const BsonDoc& a, const BsonDoc& b) {
      for (size_t i = 0; i < sortKeys.size(); ++i) {
        int cmp = Compare(Lookup(a.get(), sortKeys[i].c_str()), Lookup(b.get(), sortKeys[i].c_str()));
        if (cmp != 0) return cmp * dirs[i] < 0;
      }
      return false;
    });
  }
  // The skip is clamped to the number found, so skipping past the end gives an empty result.
  if (skip > 0) found.erase(found.begin(), found.begin() + std::min<size_t>(size_t(skip), found.size()));
  if (limit > 0 && size_t(limit) < found.size()) found.resize(size_t(limit));
  auto projKeys = proj.Keys();
  if (!projKeys.empty()) {
    // One true field other than _id makes this an inclusion list. {a: 1} keeps _id and a, {a: 0}
    // keeps all but a, and {_id: 0, a: 1} keeps just a.
    bool inclusion = false;
    for (auto& k : projKeys) {
      if (k.find('.') != std::string::npos || k[0] == '$')
        throw CommandError{2, "projection " + k + " is not supported by the fake"};
      Val v = Lookup(proj.get(), k.c_str());
      if (k != "_id" && Truthy(v)) inclusion = true;
    }
    Val idv = Lookup(proj.get(), "_id");
    // _id follows its own rule: it is kept unless the projection turns it off explicitly.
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
      // Rebinds the entry in `found` to a new document; the one in the collection is untouched.
      d = BsonDoc(&out);
      bson_destroy(&out);
    }
  }
  size_t to = batchEnd(found, 0, batchSize);
  int64_t id = 0;
  // The cursor keeps the full result and the next position, so later writes do not alter what
  // getMore returns. For a single batch the rest is dropped and the id stays 0.
  if (to < found.size() && !single) {
    id = nextCursorId_++;
    cursors_[id] = Cursor{ns, found, to};
  }
  return batchReply(id, ns, "firstBatch", found, 0, to);
}

// Continues a cursor left by cmdFind. The collection must match the one the cursor was opened on.
// Continuing 5 documents from position 2 with batchSize 2 returns 2 to 3 under the same id, then
// document 4 with id 0.
BsonDoc FakeMongo::cmdGetMore(const Request& r) {
  Val idv = Lookup(r.body.get(), "getMore");
  if (idv.type != BSON_TYPE_INT64) throw CommandError{2, "getMore needs a 64-bit cursor id"};
  int64_t id = bson_iter_int64(&idv.it);
  auto it = cursors_.find(id);
  std::string coll = r.body.Str("collection");
  if (it == cursors_.end()) throw CommandError{43, "cursor id " + std::to_string(id) + " not found"};
  if (it->second.ns != r.db + "." + coll)
    throw CommandError{2, "getMore on " + r.db + "." + coll + " for a cursor of " + it->second.ns};
  Cursor& cur = it->second;
  size_t from = cur.pos, to = batchEnd(cur.docs, from, r.body.Int("batchSize"));
  cur.pos = to;
  std::string ns = cur.ns;
  std::vector<BsonDoc> docs = cur.docs;  // copy: the cursor may go below
  int64_t replyId = id;
  // Once the last document is out the cursor is removed, so another getMore with this id gets code
  // 43. The erase invalidates `cur`, hence the copies above.
  if (to >= docs.size()) {
    cursors_.erase(it);
    replyId = 0;
  }
  return batchReply(replyId, ns, "nextBatch", docs, from, to);
}

BsonDoc FakeMongo::cmdInsert(const Request& r) {
  const std::string ns = r.Ns();
  auto docs = r.Docs("documents");
  // "ordered" defaults to true when the client leaves it out.
  bool ordered = !r.body.Has("ordered") || r.body.Bool("ordered");
  Collection& c = collection(ns);
  int32_t n = 0;
  bson_t out = BSON_INITIALIZER, errs;
  bool anyErr = false;
  int errCount = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    BsonDoc d = WithId(docs[i]);
    if (d.Size() > size_t(kMaxBsonSize)) throw CommandError{10334, "object to insert too large"};
    // Documents added earlier in this loop are already in the collection, so duplicates within one
    // request are caught as well.
    std::string dup = uniqueViolation(ns, c, d, -1);
    if (!dup.empty()) {
      // The array is opened at the first error, so a reply without errors has no "writeErrors"
      // field.
      if (!anyErr) BSON_APPEND_ARRAY_BEGIN(&out, "writeErrors", &errs);
      bson_t e;
      std::string key = std::to_string(errCount++);
      bson_append_document_begin(&errs, key.c_str(), -1, &e);
      // The position in the request, whereas the array key counts errors. Inserting A, A, B
      // unordered gives n = 2 and one error with key "0" and index 1; ordered, it stops there with
      // n = 1.
      BSON_APPEND_INT32(&e, "index", int32_t(i));
      BSON_APPEND_INT32(&e, "code", 11000);
      BSON_APPEND_UTF8(&e, "errmsg", dup.c_str());
      bson_append_document_end(&errs, &e);
      anyErr = true;
      if (ordered) break;
      continue;
    }
    c.docs.push_back(d);
    ++n;
  }
  // libbson needs a child array ended before its parent is appended to, so this must come ahead of
  // "n".
  if (anyErr) bson_append_array_end(&out, &errs);
  BSON_APPEND_INT32(&out, "n", n);
  return OkReply(&out);
}

// Applies each update in turn to the documents it matches, or inserts one if none match and upsert
// is set. A duplicate key fails the whole command here, whereas cmdInsert reports it per document.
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
      // The change is made on a separate list and stored after the size and uniqueness checks, so
      // a refused update leaves this document as it was.
      FieldList f = FieldList::Of(c.docs[k].get());
      ApplyUpdate(f, upd.get(), false);
      BsonDoc next = f.Build();
      if (next.Size() > size_t(kMaxBsonSize)) throw CommandError{17419, "updated document too large"};
      std::string dup = uniqueViolation(ns, c, next, long(k));
      if (!dup.empty()) throw CommandError{11000, dup};
      ++n;
      // Compares encoded bytes: setting a field to the value it already has counts in `n` but not
      // in `modified`.
      if (next.Size() != c.docs[k].Size() ||
          std::memcmp(bson_get_data(next.get()), bson_get_data(c.docs[k].get()), next.Size()) != 0)
        ++modified;
      c.docs[k] = next;
      if (!multi) break;
    }
    if (matched || !upsert) continue;
    // Upsert: the equality fields of the query, then the update.
    FieldList f;
    bson_iter_t it;
    bson_iter_init(&it, q.get());
    while (bson_iter_next(&it)) {
      std::string key = bson_iter_key(&it);
      // Only plain equality fields seed the new document: the query {a: 1, b: {$gt: 2}} starts it
      // as {a: 1}.
      if (key[0] == '$' || key.find('.') != std::string::npos || IsOperatorDoc(it)) continue;
      f.Set(key, it);
    }
    // Passing true lets $setOnInsert take effect. If the update is a replacement, the seeded
    // fields give way to it, except _id.
    ApplyUpdate(f, upd.get(), true);
    BsonDoc doc = WithId(f.Build());
    std::string dup = uniqueViolation(ns, c, doc, -1);
    if (!dup.empty()) throw CommandError{11000, dup};
    c.docs.push_back(doc);
    // An upsert counts in `n` just as a match does; the "upserted" list tells the two apart.
    ++n;
    bson_t idDoc = BSON_INITIALIZER;
    bson_iter_t idIt;
    bson_iter_init_find(&idIt, doc.get(), "_id");
    AppendIter(&idDoc, "_id", idIt);
    // Stores the position of the update in the request with the new _id, so the client learns
    // which of its updates inserted a document.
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

BsonDoc FakeMongo::cmdDelete(const Request& r) {
  const std::string ns = r.Ns();
  auto deletes = r.Docs("deletes");
  int32_t n = 0;
  // Looked up without creating: deleting from an unknown collection gives n = 0 and leaves it
  // unknown.
  auto c = data_.find(ns);
  for (auto& d : deletes) {
    if (!d.Has("limit")) throw CommandError{9, "delete entries need a limit"};
    int64_t limit = d.Int("limit");
    if (limit != 0 && limit != 1) throw CommandError{9, "delete limit must be 0 or 1"};
    BsonDoc q = d.Sub("q");
    ValidateFilter(q.get());
    // Placed after the checks, so a malformed delete is refused even when the collection does not
    // exist.
    if (c == data_.end()) continue;
    auto& docs = c->second.docs;
    for (size_t k = 0; k < docs.size();) {
      if (Matches(docs[k].get(), q.get())) {
        // The next document moves into position k, so k advances only when nothing was erased. A
        // limit of 1 stops after the first match, and 0 removes them all.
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
  // An unknown collection is an error here, unlike in find, which returns an empty result.
  if (c == data_.end()) throw CommandError{26, "ns does not exist: " + ns};
  std::vector<BsonDoc> indexDocs;
  for (auto& ix : c->second.indexes) indexDocs.push_back(ix.indexDoc);
  return batchReply(0, ns, "firstBatch", indexDocs, 0, indexDocs.size());
}

BsonDoc FakeMongo::cmdCreateIndexes(const Request& r) {
  const std::string ns = r.Ns();
  auto indexDocs = r.Docs("indexes");
  if (indexDocs.empty()) throw CommandError{2, "createIndexes needs indexes"};
  // Must be read before collection() runs, because that call creates what this line tests for.
  bool created = data_.find(ns) == data_.end();
  Collection& c = collection(ns);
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
      // The same name with the same keys is skipped as already present; the same name with other
      // keys is an error. Keys are compared as JSON text, so their order and number types count.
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
    // Added before the check because uniqueViolation() reads the collection's index list. If
    // existing documents already clash, this index is taken off again and the command fails.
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

// Returns a copy taken under the lock, so a test can read it while clients go on writing. An
// unknown collection looks the same as an empty one.
std::vector<BsonDoc> FakeMongo::Documents(const std::string& ns) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto c = data_.find(ns);
  return c == data_.end() ? std::vector<BsonDoc>{} : c->second.docs;
}

size_t FakeMongo::Count(const std::string& ns) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto c = data_.find(ns);
  return c == data_.end() ? 0 : c->second.docs.size();
}

// Seeds data behind the protocol: no duplicate or size check is made and no command is recorded. A
// missing _id is still added.
void FakeMongo::InsertRaw(const std::string& ns, const BsonDoc& doc) {
  std::lock_guard<std::mutex> lk(mu_);
  collection(ns).docs.push_back(WithId(doc));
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
  // Replaces an earlier script for the same command, including whatever was left of its counts.
  failures_[name] = Failure{after, times, code, errmsg};
}

// Caps batches on top of the client's batchSize, which lets a few documents exercise getMore; 0
// lifts the cap.
void FakeMongo::SetMaxBatchDocs(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  maxBatchDocs_ = n;
}

// Counts cursors not yet read to their end, so a test can tell whether a client drained its
// results.
size_t FakeMongo::CursorsOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cursors_.size();
}

// ---------------- SilentListener ----------------

SilentListener::SilentListener() {
  // Clients can connect to this port, but what they send gets no reply, so their own timeouts have
  // to end the wait.
  listenFd_ = ListenLoopback(&port_);
  acceptThread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      accepted_++;
      std::lock_guard<std::mutex> lk(mu_);
      fds_.push_back(fd);  // held open, never read, never answered
    }
  });
}

SilentListener::~SilentListener() {
  // Same order as FakeMongo::Stop(): set the flag, wake the accept call, join, then close. Once
  // the thread has ended nothing adds to fds_, so the loop below closes every accepted connection.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : fds_) ::close(fd);
}

}  // namespace testsupport
