// Sync frames from devices: whatever the decoder takes, the writer writes and the decoder reads
// back to the same message; the debug form of it is JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/live/syncmsg/syncmsg.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto msg = syncmsg::DecodeSyncProto(text);
  if (!msg.ok()) return 0;
  const std::string wire = syncmsg::EncodeWire(*msg);
  auto back = syncmsg::DecodeSyncProto(wire);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(syncmsg::EncodeWire(*back) == wire);
  FUZZ_CHECK(nlohmann::json::accept(wire));
  const std::string debug = syncmsg::EncodeDebug(*msg);
  FUZZ_CHECK(nlohmann::json::accept(debug));
  auto fromDebug = syncmsg::DecodeSyncProto(debug);
  FUZZ_CHECK(fromDebug.ok());
  FUZZ_CHECK(syncmsg::EncodeWire(*fromDebug) == wire);
  if (msg->sync_msg) {
    // The debug form built from the shared wire body equals the one of the record.
    FUZZ_CHECK(syncmsg::EncodeDebug(msg->msg_id, syncmsg::EncodeWire(*msg->sync_msg)) == debug);
  }
  return 0;
}
