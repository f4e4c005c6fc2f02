// The collections of the stand-in (a GridFS bucket's fs.files and fs.chunks, or any other):
// their documents and unique indexes, the filter matcher and the update operators.
#include "testsupport/fake_mongo_internal.h"

#include <algorithm>
#include <iterator>

namespace testsupport {
namespace fakemongo {
namespace {

// Looks at the value in place, without the copy that IsOperatorDoc makes. Only the first key
// decides, so {} is a literal value and not a set of operators.
bool IsOperatorDocLite(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  bson_iter_t sub, i = it;
  return bson_iter_recurse(&i, &sub) && bson_iter_next(&sub) && bson_iter_key(&sub)[0] == '$';
}

// Every operator in `ops` must hold. With {"$gte": 5, "$lt": 10} a field of 7 passes both, while
// 10 passes the first and fails the second.
bool MatchOperators(const Val& field, const bson_t* ops) {
  bson_iter_t op;
  bson_iter_init(&op, ops);
  while (bson_iter_next(&op)) {
    std::string name = bson_iter_key(&op);
    Val arg = IterVal(op);
    // Range operators apply only within one type class, and not to an absent field: {"$gt": 5}
    // rejects the string "abc" although strings rank above numbers. $eq and $ne skip this test, so
    // {"$ne": 5} accepts a document that lacks the field.
    bool comparable = TypeRank(field.type) == TypeRank(arg.type) && field.type != BSON_TYPE_EOD;
    bool ok;
    if (name == "$eq") ok = Compare(field, arg) == 0;
    else if (name == "$ne") ok = Compare(field, arg) != 0;
    else if (name == "$gt") ok = comparable && Compare(field, arg) > 0;
    else if (name == "$gte") ok = comparable && Compare(field, arg) >= 0;
    else if (name == "$lt") ok = comparable && Compare(field, arg) < 0;
    else if (name == "$lte") ok = comparable && Compare(field, arg) <= 0;
    else if (name == "$exists") ok = (field.type != BSON_TYPE_EOD) == Truthy(arg);
    else if (name == "$in" || name == "$nin") {
      if (arg.type != BSON_TYPE_ARRAY) throw CommandError{2, name + " needs an array"};
      bool any = false;
      // Each element is compared as in an equality test, so a null in the list also finds
      // documents without the field. An empty list makes $in false and $nin true.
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

}  // namespace

// Tells {"n": {"$gt": 1}}, a condition, from {"n": {"x": 1}}, a literal to compare with. cmdUpdate
// uses it too, to leave conditions out of an upserted document.
bool IsOperatorDoc(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  BsonDoc sub = SubDoc(it);
  bson_iter_t si;
  return bson_iter_init(&si, sub.get()) && bson_iter_next(&si) && bson_iter_key(&si)[0] == '$';
}

// Checks the whole filter before any document is looked at. Matches stops at the first condition
// that fails and is not called at all for an empty collection, so without this pass an unsupported
// operator could go unnoticed there. The names in kOps must stay in step with the branches of
// MatchOperators.
void ValidateFilter(const bson_t* filter) {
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
        bson_t sub;
        // A read-only view of the bytes inside `filter`: nothing is allocated, so nothing is
        // destroyed, and it is valid only while `filter` lives.
        bson_init_static(&sub, data, len);
        ValidateFilter(&sub);
      }
      continue;
    }
    if (key[0] == '$') throw CommandError{2, "unknown top level operator: " + key};
    // A literal value has no operators to check.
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

// The top-level entries are joined by AND, and an empty filter matches every document. Nested $and
// and $or lists recurse with the same `doc`.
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
      // These starting values settle the empty list: an empty $and matches, an empty $or does not.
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
    // An absent field is passed on as a value of type EOD instead of failing at once, since
    // $exists, $ne and a comparison with null must be able to accept it.
    Val field = Lookup(doc, key.c_str());
    if (IsOperatorDoc(it)) {
      if (!MatchOperators(field, SubDoc(it).get())) return false;
    } else if (Compare(field, IterVal(it)) != 0) {
      return false;
    }
  }
  return true;
}

// A document with an _id is returned as it is. Otherwise a new ObjectId goes in front of the
// existing fields, so that the _id_ index has a value to compare.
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
  // The first pass only classifies the keys. It runs before anything is changed, so a mix of
  // operators and plain fields is refused with `fields` untouched. An empty update has no
  // operators and counts as a replacement.
  bson_iter_t it;
  bson_iter_init(&it, u);
  bool first = true, ops = false;
  while (bson_iter_next(&it)) {
    bool isOp = bson_iter_key(&it)[0] == '$';
    if (first) ops = isOp;
    else if (isOp != ops) throw CommandError{9, "update mixes operators and fields"};
    first = false;
  }
  if (!ops) {  // replacement: keeps the _id
    FieldList repl = FieldList::Of(u);
    // The old _id moves to the front of the replacement unless the replacement brings its own.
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
    // Skipped only after the operator name has been checked. On an upsert `inserting` is true and
    // $setOnInsert acts like $set.
    if (op == "$setOnInsert" && !inserting) continue;
    BsonDoc args = SubDoc(it);
    bson_iter_t a;
    bson_iter_init(&a, args.get());
    while (bson_iter_next(&a)) {
      std::string key = bson_iter_key(&a);
      // A key with a dot would name a nested field, while `fields` is changed by top-level name
      // only.
      if (key.find('.') != std::string::npos)
        throw CommandError{9, "dotted update paths are not supported by the fake: " + key};
      if (op == "$unset") fields.Unset(key);
      else fields.Set(key, a);
    }
  }
}

}  // namespace fakemongo

using namespace fakemongo;

// The caller must hold mu_. Reading commands search data_ themselves, because a call here would
// create the namespace as a side effect. The reference stays valid while other namespaces are
// added, since std::map does not move its elements.
FakeMongo::Collection& FakeMongo::collection(const std::string& ns) {
  auto it = data_.find(ns);
  if (it != data_.end()) return it->second;
  Collection c;
  Index id;
  id.name = "_id_";
  id.key = BsonDoc::FromJson(R"({"_id": 1})");
  id.unique = true;
  id.indexDoc = BsonDoc::FromJson(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})");
  c.indexes.push_back(id);
  return data_.emplace(ns, std::move(c)).first->second;
}

std::string FakeMongo::uniqueViolation(const std::string& ns, const Collection& c,
                                       const BsonDoc& doc, long skip) const {
  for (const Index& ix : c.indexes) {
    if (!ix.unique) continue;
    auto keys = ix.key.Keys();
    for (size_t i = 0; i < c.docs.size(); ++i) {
      // An updated document must not collide with its own stored version, so the caller passes its
      // position here.
      if (long(i) == skip) continue;
      bool same = true;
      // All keys of the index must be equal for a clash: under {"files_id": 1, "n": 1}, two chunks
      // of one file with n 0 and n 1 fit together. A key missing on both sides counts as equal.
      for (auto& k : keys)
        same = same && Compare(Lookup(doc.get(), k.c_str()), Lookup(c.docs[i].get(), k.c_str())) == 0;
      if (same)
        return "E11000 duplicate key error collection: " + ns + " index: " + ix.name + " dup key";
    }
  }
  return "";
}

// Returns a snapshot taken under the lock. Copying is cheap because the BsonDoc handles share
// their bytes, and later updates replace a stored handle and leave the snapshot alone.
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

void FakeMongo::InsertRaw(const std::string& ns, const BsonDoc& doc) {
  std::lock_guard<std::mutex> lk(mu_);
  // Adds an _id when there is none, but consults no unique index, unlike cmdInsert.
  collection(ns).docs.push_back(WithId(doc));
}

}  // namespace testsupport
