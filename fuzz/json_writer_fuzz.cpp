// The system's JSON writer against nlohmann's reader: every text nlohmann accepts is written
// (as a parsed value and as raw JSON) into text nlohmann reads back to the same value, and the
// readers of outside JSON take exactly what nlohmann takes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "utils/json.h"
#include "utils/jsonparse.h"

namespace {

// Nesting the writer refuses (it stops runaway recursion), and numbers it cannot write.
bool Writable(const nlohmann::json& v, int depth = 0) {
  if (depth > 9000) return false;
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& x : v)
      if (!Writable(x, depth + 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  nlohmann::json ours = utils::ParseJson(text, false);
  if (v.is_discarded()) {
    FUZZ_CHECK(ours.is_discarded());
    try {
      (void)utils::JsonEncode(utils::RawJson(text));
    } catch (const utils::JsonError&) {
    }
    return 0;
  }
  // A NUL byte ends nlohmann's text early; ours refuses the text.
  if (utils::JsonHasNul(text)) {
    FUZZ_CHECK(ours.is_discarded());
    return 0;
  }
  FUZZ_CHECK(ours == v);
  if (!Writable(v)) return 0;

  for (bool pretty : {false, true}) {
    const std::string out = utils::JsonEncode(v, pretty, true);
    nlohmann::json back = nlohmann::json::parse(out, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back == v);

    const std::string raw = utils::JsonEncode(utils::RawJson(text), pretty, true);
    nlohmann::json rawBack = nlohmann::json::parse(raw, nullptr, false);
    FUZZ_CHECK(!rawBack.is_discarded());
    FUZZ_CHECK(rawBack == v);
  }
  // "-0" read by the signed reader is the same value.
  FUZZ_CHECK(utils::ParseJsonSigned(text) == v);
  return 0;
}
