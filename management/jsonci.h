// Reading the portal's JSON replies the way its records expect: keys matched without regard to
// case, missing keys and nulls leave the field as it is, a value of the wrong type fails.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"
#include "utils/strings.h"
#include "utils/jsonparse.h"

namespace management::jsonci {

// The value of `key` (exact match first, then without regard to case); nullptr when absent.
inline const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  return utils::FindKeyFold(obj, key);
}

inline utils::Status Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return utils::Status::Errorf("json: cannot unmarshal {} into Go struct field .{} of type {}", v.type_name(),
                               key, want);
}

inline utils::Status Text(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return utils::OkStatus();
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
  return utils::OkStatus();
}

// A whole number that fits 64 signed bits; an unsigned value above INT64_MAX (or a float
// beyond the range) is refused rather than wrapped round to a negative number.
inline utils::Status Int(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return utils::OkStatus();
  if (v->is_number_integer()) {
    if (!utils::JsonInt64(*v, out)) return Mismatch(key, *v, "int64");
    return utils::OkStatus();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::floor(d) == d && std::abs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return utils::OkStatus();
    }
  }
  return Mismatch(key, *v, "int64");
}

inline utils::Status Float(const nlohmann::json& obj, std::string_view key, float& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return utils::OkStatus();
  if (!v->is_number()) return Mismatch(key, *v, "float32");
  out = v->get<float>();
  return utils::OkStatus();
}

inline utils::Status Bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return utils::OkStatus();
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
  return utils::OkStatus();
}

// The list under `key`: nullptr when absent or null; a failure when it is not a list.
inline utils::Result<const nlohmann::json*> List(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Find(obj, key);
  if (!v || v->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!v->is_array()) return Mismatch(key, *v, "slice");
  return v;
}

inline utils::Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return utils::ParseJson(text);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
}

}  // namespace management::jsonci
