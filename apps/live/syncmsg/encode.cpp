// Writing of sync messages through the system's JSON writer, and the shared pieces that let
// one encoding of a version serve every device of a room.
#include <atomic>
#include <chrono>
#include <charconv>

#include "apps/live/syncmsg/syncmsg.h"

namespace syncmsg {

std::string OpTypeText(int32_t op) {
  switch (op) {
    case MsgEntry_REM: return "REM";
    case MsgEntry_UPD: return "UPD";
    default: return std::to_string(op);
  }
}

// The reference has to outlive the call, so an absent info is answered with one static zero record
// shared by all callers.
const ObjectInfo& MsgEntry::GetInfo() const {
  static const ObjectInfo kZero;
  return info ? *info : kZero;
}

const SyncMsg& SyncProto::GetSyncMsg() const {
  static const SyncMsg kZero;
  return sync_msg ? *sync_msg : kZero;
}

std::string EncodeWire(const SyncProto& p) { return utils::JsonEncode(p); }

namespace {
// "<", ">" and "&" as themselves: every \u003c, \u003e and \u0026 escape of the finished text.
// Escapes are walked as a whole, so that an escaped backslash followed by "u0026" (the show id
// `a\u0026b`) stays as it is.
void Unescape(std::string& s) {
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    if (s[r] != '\\') {
      s[w++] = s[r++];
      continue;
    }
    if (s.compare(r, 6, "\\u003c") == 0 || s.compare(r, 6, "\\u003e") == 0) {
      s[w++] = s[r + 5] == 'c' ? '<' : '>';
      r += 6;
      continue;
    }
    if (s.compare(r, 6, "\\u0026") == 0) {
      s[w++] = '&';
      r += 6;
      continue;
    }
    // Any other escape: its backslash and the character after it, unchanged.
    s[w++] = s[r++];
    if (r < s.size()) s[w++] = s[r++];
  }
  s.resize(w);
}

// A message whose body is already wire text.
struct WireEnvelope {
  // Same keys in the same order as SyncProto, which is what makes both EncodeDebug overloads
  // agree. The body is written without a test for emptiness, so it has to be complete JSON.
  int64_t msg_id = 0;
  utils::RawJson sync_msg;
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("msg_id", msg_id);
    f("sync_msg", sync_msg);
  }
};
}  // namespace

std::string EncodeDebug(const SyncProto& p) {
  std::string s = utils::JsonEncode(p, /*prettyPrint=*/true);
  Unescape(s);
  return s;
}

std::string EncodeDebug(int64_t msgId, std::string_view msgBody) {
  std::string s = utils::JsonEncode(WireEnvelope{msgId, utils::RawJson(msgBody)}, true);
  Unescape(s);
  return s;
}

std::string EncodeWire(const SyncMsg& m) { return utils::JsonEncode(m); }

void AppendEntryWire(std::string& out, const MsgEntry& e) { utils::JsonEncodeTo(out, e); }

// Has to match SyncMsg::JsonFields byte for byte: same key order, same zero values left out. A
// field added there must be added here too. With isFull false, version -3 and no entries the
// result is {"version":-3}.
void AppendMsgWire(std::string& out, bool isFull, int64_t version,
                   const std::vector<std::string_view>& entries) {
  size_t n = 32;
  for (auto e : entries) n += e.size() + 1;
  out.reserve(out.size() + n);
  out.push_back('{');
  bool comma = false;
  if (isFull) {
    out.append("\"is_full\":true");
    comma = true;
  }
  if (version != 0) {
    if (comma) out.push_back(',');
    // An int64 needs at most 20 characters with its sign, so to_chars cannot run out of room and
    // its error code is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, version);
    out.append("\"version\":").append(buf, r.ptr);
    comma = true;
  }
  if (!entries.empty()) {
    if (comma) out.push_back(',');
    out.append("\"msg_entry\":[");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out.push_back(',');
      out.append(entries[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string WireHead(int64_t msgId) {
  std::string out;
  if (msgId != 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, msgId);
    out.append("{\"msg_id\":").append(buf, r.ptr).append(",\"sync_msg\":");
  } else {
    out.append("{\"sync_msg\":");
  }
  return out;
}

std::string WrapWire(int64_t msgId, std::string_view msgBody) {
  std::string out = WireHead(msgId);
  out.reserve(out.size() + msgBody.size() + 1);
  out.append(msgBody);
  out.append(kWireTail);
  return out;
}

namespace {
// splitmix64 over one atomic counter: lock-free, and every draw is a distinct step.
std::atomic<uint64_t> g_msgIdState{static_cast<uint64_t>(
    std::chrono::system_clock::now().time_since_epoch().count())};
}  // namespace

int64_t NewMsgId() {
  // fetch_add returns the state before the addition, so the constant is added once more to get
  // this call's own step. Threads drawing at the same moment therefore work on different states.
  uint64_t z = g_msgIdState.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) +
               0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // Clearing the top bit keeps the id non-negative and leaves 63 bits of the mixed value.
  return static_cast<int64_t>(z & static_cast<uint64_t>(INT64_MAX));
}

void SeedMsgIds(uint64_t seed) { g_msgIdState.store(seed, std::memory_order_relaxed); }

}  // namespace syncmsg
