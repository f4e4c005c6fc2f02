// The initial scene of "/sync/init": what the reader takes is written as the archive writes its
// objects and read back to the same objects, and a room's scene takes it and archives it as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/live/scene.h"
#include "apps/live/scenejson.h"
#include "fuzz/fuzz_util.h"
#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto objs = live::DecodeSceneObjects(text);
  if (!objs.ok()) return 0;
  const std::string written = utils::JsonEncode(*objs);
  auto back = live::DecodeSceneObjects(written);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(utils::JsonEncode(*back) == written);

  live::Scene scene("fuzz", live::DefaultSettings());
  if (scene.Init(*objs).ok()) {
    auto archive = scene.GetArchiveForSave();
    FUZZ_CHECK(archive.ok());
    FUZZ_CHECK(nlohmann::json::accept(*archive));
  }
  return 0;
}
