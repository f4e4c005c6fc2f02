/*
 * Turns the JSON text of a scene into a map of show objects, or into an error status with the
 * reason. The text is parsed into a complete document first; Object then reads each member,
 * leaning on Meta and Lock for nested records and on small typed readers for scalars and lists. A
 * mismatch at any depth throws DecodeError, which DecodeSceneObjects catches, so a partly filled
 * scene is dropped rather than returned.
 */
#include "apps/live/scenejson.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/jsonparse.h"

namespace live {

namespace {

using json = nlohmann::json;

// Thrown inside the decoder, turned into the returned error.
struct DecodeError {
  std::string msg;
};

// Changes the bytes A to Z and nothing else, independent of locale; the bytes of multi-byte UTF-8
// characters pass through as they are.
std::string Fold(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Numbers are quoted in the message: 1.5 for the file size gives "cannot read number 1.5 into
// field meta.file_size of type integer".
[[noreturn]] void Wrong(const json& v, std::string_view field, std::string_view want) {
  throw DecodeError{fmt::format("cannot read {} {} into field {} of type {}", KindName(v),
                                v.is_number() ? v.dump() : std::string(), field, want)};
}

void Text(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Wrong(v, field, "string");
  out = v.get<std::string>();
}

void Bool(const json& v, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Wrong(v, field, "bool");
  out = v.get<bool>();
}

template <class Int>
void Integer(const json& v, std::string_view field, Int& out) {
  if (v.is_null()) return;
  // Must come before the signed test, because is_number_integer is also true for unsigned values,
  // and a value above 2^63-1 would wrap when read as int64_t.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) Wrong(v, field, "integer");
    out = static_cast<Int>(u);
    return;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
      Wrong(v, field, "integer");
    out = static_cast<Int>(i);
    return;
  }
  Wrong(v, field, "integer");
}

float Float32(const json& v, std::string_view field) {
  // A null list element becomes 0 and keeps its place, so the elements after it do not shift.
  if (v.is_null()) return 0;
  if (!v.is_number()) Wrong(v, field, "float32");
  const double d = v.get<double>();
  const float f = static_cast<float>(d);
  // A finite double that turns infinite as a float is out of range: 1e39 is refused, while a tiny
  // 1e-50 becomes 0.
  if (std::isinf(f) && !std::isinf(d)) Wrong(v, field, "float32");
  return f;
}

void Floats(const json& v, std::string_view field, utils::NullableList<float>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) Wrong(v, field, "[]float32");
  // Leaves the null state before any element is added, so "[]" gives an empty list and not a null
  // one. It also discards values stored under another spelling of the same key.
  out.SetEmpty();
  out.Items().reserve(v.size());
  for (const auto& e : v) out.push_back(Float32(e, field));
}

// The fields of a record: each incoming key is matched without regard to case.
template <class F>
void Fields(const json& obj, F&& field) {
  // The document keeps its keys sorted by byte, not in text order, so with both "ID" and "id"
  // present the lower-case one is applied last and wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) field(Fold(it.key()), it.value());
}

std::shared_ptr<const ObjectMeta> Meta(const json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) Wrong(v, "meta", "ObjectMeta");
  auto m = std::make_shared<ObjectMeta>();
  Fields(v, [&](const std::string& k, const json& x) {
    if (k == "id") Text(x, "meta.id", m->Id);
    else if (k == "name") Text(x, "meta.name", m->Name);
    else if (k == "file_type") Text(x, "meta.file_type", m->FileType);
    else if (k == "category") Text(x, "meta.category", m->Category);
    else if (k == "file_size") Integer(x, "meta.file_size", m->FileSize);
    else if (k == "relate_name") Text(x, "meta.relate_name", m->RelateName);
  });
  return m;
}

std::shared_ptr<ObjectLockInfo> Lock(const json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) Wrong(v, "lock_info", "ObjectLockInfo");
  auto l = std::make_shared<ObjectLockInfo>();
  Fields(v, [&](const std::string& k, const json& x) {
    if (k == "lock_holder") Text(x, "lock_info.lock_holder", l->LockHolder);
    else if (k == "lock_timestamp") Integer(x, "lock_info.lock_timestamp", l->LockTimestamp);
  });
  return l;
}

// The key serves the error messages here; ShowId is filled from the "show_id" member alone and is
// not compared with the key.
ShowObject Object(const std::string& key, const json& v) {
  if (v.is_null()) throw DecodeError{fmt::format("scene object \"{}\" is null", key)};
  if (!v.is_object()) Wrong(v, "scene object " + key, "ShowObject");
  ShowObject o;
  Fields(v, [&](const std::string& k, const json& x) {
    if (k == "show_id") Text(x, "show_id", o.ShowId);
    else if (k == "owner_id") Text(x, "owner_id", o.OwnerId);
    else if (k == "enabled") Bool(x, "enabled", o.Enabled);
    else if (k == "pr") Floats(x, "pr", o.Pr);
    else if (k == "pr_init") Floats(x, "pr_init", o.PrInit);
    else if (k == "obj_type") Text(x, "obj_type", o.ObjType);
    else if (k == "meta") o.Meta = Meta(x);
    else if (k == "lock_info") o.LockInfo = Lock(x);
  });
  return o;
}

}  // namespace

utils::Result<SceneObjects> DecodeSceneObjects(std::string_view text) {
  json doc;
  try {
    doc = utils::ParseJsonSigned(text);
  } catch (const json::exception& e) {
    return utils::Status::Error(e.what());
  }
  if (doc.is_null()) return utils::Status::Error("scene is null");
  if (!doc.is_object())
    return utils::Status::Errorf("scene must be a JSON object of show objects, not {}",
                                 KindName(doc));
  SceneObjects out;
  // The readers test a value's type before they extract it, so DecodeError is the failure to
  // expect here. It is unrelated to json::exception, hence the separate try block.
  try {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      out.insert_or_assign(it.key(), Object(it.key(), it.value()));
  } catch (const DecodeError& e) {
    return utils::Status::Error(e.msg);
  }
  return out;
}

}  // namespace live
