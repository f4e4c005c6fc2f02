// Reading records from the cloud's JSON: keys matched without regard to case (as the cloud's
// own decoder does), values of the wrong type refused with a message naming the key.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"
#include "utils/strings.h"

namespace meta::jsonread {

// The value under `key` (exact match first, then any case), or nullptr.
inline const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  return utils::FindKeyFold(obj, key);
}

inline utils::Status TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return utils::Status::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

// Absent or null leaves `out` as it is.
inline utils::Status Text(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

inline utils::Status Int(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (!utils::JsonInt64(*v, out)) return TypeError(key, *v, "int64");  // above INT64_MAX
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::floor(d) == d && std::abs(d) < 9.2e18) {
      out = int64_t(d);
      return {};
    }
  }
  return TypeError(key, *v, "int64");
}

inline utils::Status Bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

// Go's name of a decoded JSON value's type, for "%T" in messages.
inline std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    default: return "float64";
  }
}

}  // namespace meta::jsonread
