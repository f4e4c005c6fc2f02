// The transcoding service's configuration text (TOML): an answer for every text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brellmox/configs/configs.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = configs::DecodeText(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(c.ok() || !c.message().empty());
  return 0;
}
