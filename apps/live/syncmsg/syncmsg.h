// The records of "syncmsg.proto" (proto3, no package): what a WebSocket text frame of a room
// carries between the server and its devices. Only their JSON form is ever exchanged:
// snake_case keys, 64-bit numbers as plain numbers, `op_type` as a number, zero values left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace syncmsg {

// Kind of change of one entry (nested enumeration of MsgEntry).
enum MsgEntry_OP_TYPE : int32_t {
  MsgEntry_REM = 0,  // remove the object
  MsgEntry_UPD = 1,  // create or update the object
};

// "REM", "UPD", or the decimal number of any other value.
std::string OpTypeText(int32_t op);

struct ObjectInfo {
  std::string id;
  std::string name;
  std::string owner_id;
  std::string file_type;
  std::string category;
  int32_t file_size = 0;
  std::string relate_name;

  const std::string& GetId() const { return id; }
  const std::string& GetName() const { return name; }
  const std::string& GetOwnerId() const { return owner_id; }
  const std::string& GetFileType() const { return file_type; }
  const std::string& GetCategory() const { return category; }
  int32_t GetFileSize() const { return file_size; }
  const std::string& GetRelateName() const { return relate_name; }
  void Reset() { *this = ObjectInfo{}; }

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("id", id);
    f.OmitEmpty("name", name);
    f.OmitEmpty("owner_id", owner_id);
    f.OmitEmpty("file_type", file_type);
    f.OmitEmpty("category", category);
    f.OmitEmpty("file_size", file_size);
    f.OmitEmpty("relate_name", relate_name);
  }
};

struct MsgEntry {
  int32_t op_type = MsgEntry_REM;  // MsgEntry_OP_TYPE; any int32 may arrive
  std::string show_id;
  bool enabled = false;
  // Null until filled: an entry read with "pr": [] keeps an empty (not a null) list, which
  // reaches the stored object and so the archive.
  utils::NullableList<float> pr;
  utils::NullableList<float> pr_init;
  std::string obj_type;
  std::shared_ptr<ObjectInfo> info;  // the server never fills it and ignores it on input

  int32_t GetOpType() const { return op_type; }
  const std::string& GetShowId() const { return show_id; }
  bool GetEnabled() const { return enabled; }
  const std::vector<float>& GetPr() const { return pr.Items(); }
  const std::vector<float>& GetPrInit() const { return pr_init.Items(); }
  const std::string& GetObjType() const { return obj_type; }
  // The zero record when absent.
  const ObjectInfo& GetInfo() const;
  void Reset() { *this = MsgEntry{}; }

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("op_type", op_type);
    f.OmitEmpty("show_id", show_id);
    f.OmitEmpty("enabled", enabled);
    f.OmitEmpty("pr", pr);
    f.OmitEmpty("pr_init", pr_init);
    f.OmitEmpty("obj_type", obj_type);
    f.OmitEmpty("info", info);
  }
};

struct SyncMsg {
  bool is_full = false;
  int64_t version = 0;
  std::vector<MsgEntry> msg_entry;

  bool GetIsFull() const { return is_full; }
  int64_t GetVersion() const { return version; }
  const std::vector<MsgEntry>& GetMsgEntry() const { return msg_entry; }
  void Reset() { *this = SyncMsg{}; }

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("is_full", is_full);
    f.OmitEmpty("version", version);
    f.OmitEmpty("msg_entry", msg_entry);
  }
};

struct SyncProto {
  int64_t msg_id = 0;
  std::shared_ptr<SyncMsg> sync_msg;

  int64_t GetMsgId() const { return msg_id; }
  bool HasSyncMsg() const { return sync_msg != nullptr; }
  // The zero record when absent.
  const SyncMsg& GetSyncMsg() const;
  void Reset() { *this = SyncProto{}; }

  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("msg_id", msg_id);
    f.OmitEmpty("sync_msg", sync_msg);
  }
};

// Reads one incoming text frame. Keys match without regard to case, unknown keys are
// ignored, null leaves a field at zero; a value of the wrong JSON type or out of its field's
// range anywhere (ignored fields included), or text that is not JSON, refuses the whole
// message. Floats are rounded to the nearest 32-bit value (subnormals kept).
utils::Result<SyncProto> DecodeSyncProto(std::string_view text);

// ---- Writing ----

// The wire form of a message: compact, zero values left out, "<", ">", "&" and U+2028/U+2029
// escaped inside strings.
std::string EncodeWire(const SyncProto& p);

// The debug-log form: indented by four spaces, "<", ">", "&" as themselves. Callers build it
// only when debug logging is on.
std::string EncodeDebug(const SyncProto& p);
// The same text for a message held as its shared wire body.
std::string EncodeDebug(int64_t msgId, std::string_view msgBody);

// Pieces for sharing one encoding among many devices. A message body (the wire text of a
// SyncMsg) is made once per version; each device's text only adds its own `msg_id` around it:
//   WrapWire(id, EncodeWire(msg)) == EncodeWire(SyncProto{id, msg}).
std::string EncodeWire(const SyncMsg& m);
// One entry as it appears inside "msg_entry".
void AppendEntryWire(std::string& out, const MsgEntry& e);
// A SyncMsg body from already-encoded entries (each the text of AppendEntryWire).
void AppendMsgWire(std::string& out, bool isFull, int64_t version,
                   const std::vector<std::string_view>& entries);
std::string WrapWire(int64_t msgId, std::string_view msgBody);
// The same text in three pieces, so the body can be shared: WireHead(id), the body, kWireTail.
std::string WireHead(int64_t msgId);
inline constexpr std::string_view kWireTail = "}";

// A fresh message id from 0 to 2^63-1, drawn from the process-wide generator.
int64_t NewMsgId();
// Seeds that generator (start-up seeds it from the clock; tests for repeatable ids).
void SeedMsgIds(uint64_t seed);

}  // namespace syncmsg
