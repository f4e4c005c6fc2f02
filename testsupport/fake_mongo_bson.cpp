// BSON documents for the tests, and values in the order and equality the server uses.
#include "testsupport/fake_mongo_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace fakemongo {
namespace {

// Three-way result shared by the comparisons below: -1, 0 or 1, so callers can multiply it by a
// sort direction or test it against 0. It needs nothing but operator< of T.
template <class T>
int Cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by the common prefix first and by length only when that prefix is equal: "ab" against
// "abc" compares two equal bytes, then 2 < 3 gives -1.
int CmpRaw(const uint8_t* a, uint32_t al, const uint8_t* b, uint32_t bl) {
  int c = std::memcmp(a, b, std::min(al, bl));
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp3(al, bl);
}

}  // namespace

// Groups the types into classes that compare with each other; Compare looks at the class before
// the value. An int32 5 and a double 5.0 share class 3 and can be equal. An absent field (EOD)
// shares class 2 with null, which is why the filter {"a": null} also matches documents without
// "a".
int TypeRank(bson_type_t t) {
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

// Follows a dotted path. The result is a view into the bytes of `doc`, not a copy, so `doc` must
// outlive it. The iterator is set only when the path is found, so readers check `type` before they
// use `it`.
Val Lookup(const bson_t* doc, const char* path) {
  Val v;
  bson_iter_t it, found;
  if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, path, &found)) {
    v.type = bson_iter_type(&found);
    v.it = found;
  }
  return v;
}

Val IterVal(const bson_iter_t& it) {
  Val v;
  v.type = bson_iter_type(&it);
  v.it = it;
  return v;
}

// The one ordering behind filters, sorting and unique indexes, so a change here shifts all three.
// Values of different classes are ordered by class alone: the number 999 comes before the string
// "1" because 3 < 4. Class 2 falls to the default case, so null and absent come out equal.
int Compare(const Val& a, const Val& b) {
  int ra = TypeRank(a.type), rb = TypeRank(b.type);
  if (ra != rb) return Cmp3(ra, rb);
  bson_iter_t ia = a.it, ib = b.it;
  switch (ra) {
    case 3: {
      // Two integers are compared as int64, with no detour through floating point. Once a double
      // is involved both sides become long double, so int32 2 against 2.5 gives -1.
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
    case 5:
    case 6: {
      uint32_t al = 0, bl = 0;
      const uint8_t *ad = nullptr, *bd = nullptr;
      // Embedded documents and arrays are compared by their encoded bytes, so the order of the
      // fields counts for equality.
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
      // Binary values go by length, then subtype, then content: two bytes ff ff come before three
      // bytes 00 00 00.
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
      // The seconds decide; the increment only breaks a tie within the same second.
      return at != bt ? Cmp3(at, bt) : Cmp3(ai, bi);
    }
    default: return 0;
  }
}

// Reads a flag argument such as the 1 or true of $exists or of a projection. Absent, null, false
// and zero count as false; a value of any other type counts as true, even an empty string.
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

BsonDoc SubDoc(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_t i = it;
  if (BSON_ITER_HOLDS_DOCUMENT(&i)) bson_iter_document(&i, &len, &data);
  else if (BSON_ITER_HOLDS_ARRAY(&i)) bson_iter_array(&i, &len, &data);
  // Neither a document nor an array: `data` was never set, and the caller gets an empty document.
  // Otherwise the result owns its bytes and may outlive the document that `it` points into.
  if (!data) return BsonDoc();
  auto d = BsonDoc::FromData(data, len);
  return d ? *d : BsonDoc();
}

// The value keeps its BSON type, and the key is passed separately with its length, so the caller
// chooses the name it is stored under.
void AppendIter(bson_t* out, const std::string& key, const bson_iter_t& it) {
  bson_append_iter(out, key.c_str(), int(key.size()), &it);
}

}  // namespace fakemongo

using namespace fakemongo;

// ---------------- BsonDoc ----------------

struct BsonDoc::Holder {
  // Takes over `d` and destroys it exactly once; copying is deleted because two holders of one
  // bson_t would free it twice. Copies of a BsonDoc share one Holder, which is sound as long as
  // nobody changes the document after it is wrapped.
  explicit Holder(bson_t* d) : b(d) {}
  ~Holder() { bson_destroy(b); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bson_t* b;
};

BsonDoc::BsonDoc() : doc_(std::make_shared<Holder>(bson_new())) {}
BsonDoc::BsonDoc(const bson_t* doc) : doc_(std::make_shared<Holder>(bson_copy(doc))) {}

const bson_t* BsonDoc::get() const { return doc_->b; }
size_t BsonDoc::Size() const { return doc_->b->len; }

std::optional<BsonDoc> BsonDoc::FromData(const uint8_t* data, size_t len) {
  // This step checks the outer frame, that is, the length prefix against `len` and the closing
  // zero byte. bson_validate below then walks the elements, so damage inside a correctly framed
  // document also gives nullopt.
  bson_t* b = bson_new_from_data(data, len);
  if (!b) return std::nullopt;
  size_t off = 0;
  if (!bson_validate(b, BSON_VALIDATE_NONE, &off)) {
    bson_destroy(b);
    return std::nullopt;
  }
  BsonDoc d;
  d.doc_ = std::make_shared<Holder>(b);
  return d;
}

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

std::string BsonDoc::Json() const {
  size_t len = 0;
  char* s = bson_as_canonical_extended_json(get(), &len);
  std::string out = s ? std::string(s, len) : std::string();
  // The text was allocated by libbson and has to go back through bson_free, after `out` has copied
  // it.
  bson_free(s);
  return out;
}

bool BsonDoc::Has(const std::string& path) const { return Type(path) != BSON_TYPE_EOD; }
bson_type_t BsonDoc::Type(const std::string& path) const { return Lookup(get(), path.c_str()).type; }

int64_t BsonDoc::Int(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (IsInt(v.type)) return bson_iter_as_int64(&v.it);
  // Doubles lose their fraction towards zero (2.9 gives 2). Taking all three number types lets the
  // commands read options such as "limit" whichever type the client chose to send.
  if (v.type == BSON_TYPE_DOUBLE) return int64_t(bson_iter_double(&v.it));
  return 0;
}
std::string BsonDoc::Str(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  if (v.type != BSON_TYPE_UTF8) return "";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&v.it, &len);
  // Built from the stored length, so a zero byte inside the text does not cut it short.
  return std::string(s, len);
}
bool BsonDoc::Bool(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  // Only a real BSON boolean counts: an int32 1 reads as false here, unlike in Truthy.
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
  // 24 hex digits and the closing zero.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&v.it), hex);
  return hex;
}
BsonDoc BsonDoc::Sub(const std::string& path) const {
  Val v = Lookup(get(), path.c_str());
  // An array comes back as a document with the keys "0", "1" and so on, which is how BSON encodes
  // it.
  if (v.type != BSON_TYPE_DOCUMENT && v.type != BSON_TYPE_ARRAY) return BsonDoc();
  return SubDoc(v.it);
}
// The order matters to callers: cmdFind takes the priority of its sort keys from it, the first key
// deciding before the second.
std::vector<std::string> BsonDoc::Keys() const {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (bson_iter_init(&it, get()))
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

}  // namespace testsupport
