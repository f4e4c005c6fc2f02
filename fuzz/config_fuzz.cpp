// The main server's configuration loader on a file of outside text, read as TOML or as JSON
// (the first byte chooses), with an empty environment: an answer for every text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool toml = data[0] & 1;
  const std::string path = (fuzzutil::Scratch() / (toml ? "service.toml" : "service.json")).string();
  fuzzutil::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  config::ServiceConfigs c;
  auto st = config::Load(c, path, [](const char*) -> const char* { return nullptr; });
  FUZZ_CHECK(st.ok() || !st.message().empty());
  return 0;
}
