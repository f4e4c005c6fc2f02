// Reading of incoming sync messages. The text is walked with nlohmann's event parser straight
// into the records, in document order, so that a repeated key behaves as the devices' own
// encoders expect (the later value wins; a repeated record or list is decoded into the one
// already read, element by element).
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "apps/live/syncmsg/syncmsg.h"
#include "utils/jsonparse.h"

namespace syncmsg {
namespace {

// Field names of the schema; an incoming key matches a field without regard to case.
enum class Field {
  // Stands both for a key that matches nothing and for a frame that has not met a key yet.
  kUnknown,
  // SyncProto
  kMsgId,
  kSyncMsg,
  // SyncMsg
  kIsFull,
  kVersion,
  kMsgEntry,
  // MsgEntry
  kOpType,
  kShowId,
  kEnabled,
  kPr,
  kPrInit,
  kObjType,
  kInfo,
  // ObjectInfo
  kId,
  kName,
  kOwnerId,
  kFileType,
  kCategory,
  kFileSize,
  kRelateName,
};

// Folds a key for matching: ASCII letters to lower case, and the two non-ASCII letters whose
// simple case folding reaches ASCII (U+017F long s -> s, U+212A Kelvin sign -> k). A key with
// any other non-ASCII character matches no field (the field names are ASCII).
bool FoldKey(std::string_view key, std::string& out) {
  // The caller's buffer is reused from key to key, so it has to be emptied first. After a false
  // return it holds a partial key that must not be looked up.
  out.clear();
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      // ASCII advances by one byte and the two special letters by their full UTF-8 length. A
      // comparison near the end of the key is clamped to the bytes left, so it cannot read past
      // them.
      ++i;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      i += 2;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The kind fixes what a frame's target points to: SyncProto, SyncMsg, a vector of MsgEntry,
// MsgEntry, a nullable float list or ObjectInfo; kSkip has no target. The static_casts in Decoder
// depend on this pairing, so a new kind needs its own target type and its own handling in the
// callbacks.
enum class Kind { kProto, kMsg, kEntryList, kEntry, kFloatList, kInfo, kSkip };

// One open container of the text. The decoder keeps a stack of these, the innermost last, in place
// of recursion.
struct Frame {
  Kind kind;
  // Not owned. A pointer to a list element stays valid because the list can grow again only after
  // that element's frame has been popped.
  void* target = nullptr;  // the record or list being filled
  Field pending = Field::kUnknown;  // objects: the field whose value comes next
  size_t index = 0;                 // lists: the next element
  // Nested containers under an ignored key share one frame and are merely counted, so the stack
  // does not grow with their depth.
  int skipDepth = 0;                // kSkip: open containers left to close
};

// Each record kind has its own table, so the result always belongs to the frame's record.
// "owner_id" is a field inside "info" but unknown directly in an entry, where its value is then
// ignored. The callbacks cast the target by the field returned here, so a name placed in the wrong
// table would write through a wrong type.
Field Lookup(Kind kind, std::string_view folded) {
  struct Name {
    std::string_view name;
    Field field;
  };
  static constexpr Name kProto[] = {{"msg_id", Field::kMsgId}, {"sync_msg", Field::kSyncMsg}};
  static constexpr Name kMsg[] = {
      {"is_full", Field::kIsFull}, {"version", Field::kVersion}, {"msg_entry", Field::kMsgEntry}};
  static constexpr Name kEntry[] = {
      {"op_type", Field::kOpType}, {"show_id", Field::kShowId},   {"enabled", Field::kEnabled},
      {"pr", Field::kPr},          {"pr_init", Field::kPrInit},   {"obj_type", Field::kObjType},
      {"info", Field::kInfo}};
  static constexpr Name kInfo[] = {
      {"id", Field::kId},           {"name", Field::kName},         {"owner_id", Field::kOwnerId},
      {"file_type", Field::kFileType}, {"category", Field::kCategory},
      {"file_size", Field::kFileSize}, {"relate_name", Field::kRelateName}};
  auto find = [&](const auto& table) {
    for (const auto& n : table) {
      if (n.name == folded) return n.field;
    }
    return Field::kUnknown;
  };
  switch (kind) {
    case Kind::kProto: return find(kProto);
    case Kind::kMsg: return find(kMsg);
    case Kind::kEntry: return find(kEntry);
    case Kind::kInfo: return find(kInfo);
    default: return Field::kUnknown;
  }
}

// Created on first use and kept for the life of the process. It makes strtof_l take "." as the
// decimal point whatever locale the process has set.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Receives the parser's events and writes values straight into the output message. Opening a
// container pushes a frame, closing it pops one, and key() notes in the top frame which field the
// next value belongs to. A callback that returns false stops the parse, with the reason kept in
// error_. An instance serves one text.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The output is held by reference and filled as the text is read, so after a failed parse it may
  // be half written.
  explicit Decoder(SyncProto& out) : out_(out) {}
  // Reading through a JsonTextIter: `reached` tells how far the text has been read, so that a
  // float written "-0" keeps its sign.
  Decoder(SyncProto& out, std::string_view text, const char** reached)
      : out_(out), text_(text), reached_(reached) {}

  const std::string& Error() const { return error_; }
  bool TopLevelSeen() const { return topSeen_; }

  // ---- scalar values ----
  bool null() override {
    // The skip test comes first in the value callbacks, because a skip frame has no target to
    // write to.
    if (Skipping()) return SkipScalar();
    if (stack_.empty()) return Top(true);  // a null message is an empty one
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kFloatList: {
        // null leaves an element at its zero value (or the value it already had).
        auto& list = *static_cast<utils::NullableList<float>*>(f.target);
        // An existing element is left alone: "pr":[1,2] followed by "pr":[null,5] in the same
        // entry ends as [1,5].
        if (f.index >= list.size()) list.push_back(0.0f);
        ++f.index;
        return true;
      }
      case Kind::kEntryList: {
        auto& list = *static_cast<std::vector<MsgEntry>*>(f.target);
        // Unlike a float, a record already at this position is set back to zero values by null.
        if (f.index < list.size()) {
          list[f.index].Reset();
        } else {
          list.emplace_back();
        }
        ++f.index;
        return true;
      }
      default:
        break;
    }
    // Null removes what an earlier occurrence of the key stored in these fields: the two float
    // lists become null rather than empty, and the shared records are released.
    switch (f.pending) {
      case Field::kSyncMsg: static_cast<SyncProto*>(f.target)->sync_msg.reset(); break;
      case Field::kMsgEntry: static_cast<SyncMsg*>(f.target)->msg_entry.clear(); break;
      case Field::kPr: static_cast<MsgEntry*>(f.target)->pr.SetNull(); break;
      case Field::kPrInit: static_cast<MsgEntry*>(f.target)->pr_init.SetNull(); break;
      case Field::kInfo: static_cast<MsgEntry*>(f.target)->info.reset(); break;
      default: break;  // a scalar field keeps its value
    }
    return true;
  }

  bool boolean(bool v) override {
    if (Skipping()) return SkipScalar();
    if (stack_.empty()) return Top(false);
    Frame& f = stack_.back();
    if (f.kind == Kind::kFloatList || f.kind == Kind::kEntryList) return Fail("bool", "list");
    switch (f.pending) {
      case Field::kIsFull: static_cast<SyncMsg*>(f.target)->is_full = v; return true;
      case Field::kEnabled: static_cast<MsgEntry*>(f.target)->enabled = v; return true;
      // An ignored scalar is a single event, so it needs no skip frame.
      case Field::kUnknown: return true;
      default: return Fail("bool", FieldName(f.pending));
    }
  }

  // The parser reports integers with a minus sign here and the others through number_unsigned.
  // Both meet in Integer, which needs the flag to know which of the two values counts.
  bool number_integer(number_integer_t v) override { return Integer(v, true, 0); }
  bool number_unsigned(number_unsigned_t v) override { return Integer(0, false, v); }

  // Also reached by whole numbers too large for 64 bits, such as 18446744073709551616: fine in a
  // float list, refused for an integer field. The parser's double is left unnamed because the
  // float is made from the text itself.
  bool number_float(number_float_t, const string_t& text) override {
    if (Skipping()) return SkipScalar();
    if (stack_.empty()) return Top(false);
    Frame& f = stack_.back();
    if (f.kind == Kind::kFloatList) {
      float x;
      if (!ParseFloat32(text, x)) return Fail("number " + text, "float32");
      StoreFloat(f, x);
      return true;
    }
    if (f.kind == Kind::kEntryList) return Fail("number", "list of records");
    if (f.pending == Field::kUnknown) return true;
    // Every other numeric field is an integer: a fraction or an exponent does not fit it.
    return Fail("number " + text, FieldName(f.pending));
  }

  bool string(string_t& s) override {
    if (Skipping()) return SkipScalar();
    if (stack_.empty()) return Top(false);
    Frame& f = stack_.back();
    if (f.kind == Kind::kFloatList || f.kind == Kind::kEntryList) return Fail("string", "list");
    // The field decides the destination first, then one move serves them all. The parser hands
    // over its own string buffer, which may be emptied.
    std::string* dst = nullptr;
    switch (f.pending) {
      case Field::kShowId: dst = &static_cast<MsgEntry*>(f.target)->show_id; break;
      case Field::kObjType: dst = &static_cast<MsgEntry*>(f.target)->obj_type; break;
      case Field::kId: dst = &static_cast<ObjectInfo*>(f.target)->id; break;
      case Field::kName: dst = &static_cast<ObjectInfo*>(f.target)->name; break;
      case Field::kOwnerId: dst = &static_cast<ObjectInfo*>(f.target)->owner_id; break;
      case Field::kFileType: dst = &static_cast<ObjectInfo*>(f.target)->file_type; break;
      case Field::kCategory: dst = &static_cast<ObjectInfo*>(f.target)->category; break;
      case Field::kRelateName: dst = &static_cast<ObjectInfo*>(f.target)->relate_name; break;
      case Field::kUnknown: return true;
      default: return Fail("string", FieldName(f.pending));
    }
    *dst = std::move(s);
    return true;
  }

  // JSON text has no binary values; the parser's event interface requires the method all the same.
  bool binary(binary_t&) override { return Fail("binary", "field"); }

  // ---- containers ----
  bool start_object(std::size_t) override {
    if (Skipping()) return SkipOpen();
    // An empty stack means this is the message itself. Every other object is reached through a
    // list frame or a pending field.
    if (stack_.empty()) {
      topSeen_ = true;
      stack_.push_back(Frame{Kind::kProto, &out_});
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kEntryList: {
        auto& list = *static_cast<std::vector<MsgEntry>*>(f.target);
        // A position already filled by an earlier "msg_entry" is reused without a reset. After
        // [{"show_id":"a","enabled":true}] a second [{"show_id":"b"}] leaves one entry "b" that is
        // still enabled.
        if (f.index >= list.size()) list.emplace_back();
        // The index moves on before the entry is read, so the list frame is ready for the next
        // element once the entry's frame is popped.
        MsgEntry* e = &list[f.index++];
        stack_.push_back(Frame{Kind::kEntry, e});
        return true;
      }
      case Kind::kFloatList: return Fail("object", "float32");
      default: break;
    }
    switch (f.pending) {
      case Field::kSyncMsg: {
        auto* p = static_cast<SyncProto*>(f.target);
        // A repeated "sync_msg" continues in the record already there; a new one is made on first
        // sight or after a null.
        if (!p->sync_msg) p->sync_msg = std::make_shared<SyncMsg>();
        stack_.push_back(Frame{Kind::kMsg, p->sync_msg.get()});
        return true;
      }
      case Field::kInfo: {
        auto* e = static_cast<MsgEntry*>(f.target);
        if (!e->info) e->info = std::make_shared<ObjectInfo>();
        stack_.push_back(Frame{Kind::kInfo, e->info.get()});
        return true;
      }
      // The contents of an unknown key are still checked as JSON by the parser, but nothing in
      // them is stored.
      case Field::kUnknown: return SkipOpen();
      default: return Fail("object", FieldName(f.pending));
    }
  }

  bool key(string_t& k) override {
    // Keys inside a skipped value must not touch the frame, which belongs to the whole skipped
    // container.
    if (Skipping()) return true;
    Frame& f = stack_.back();
    // A later key simply overwrites the pending field, so it need not be cleared after its value
    // has been read.
    f.pending = FoldKey(k, folded_) ? Lookup(f.kind, folded_) : Field::kUnknown;
    return true;
  }

  bool end_object() override {
    if (Skipping()) return SkipClose();
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (Skipping()) return SkipOpen();
    if (stack_.empty()) return Top(false);
    Frame& f = stack_.back();
    if (f.kind == Kind::kEntryList) return Fail("array", "record");
    if (f.kind == Kind::kFloatList) return Fail("array", "float32");
    switch (f.pending) {
      case Field::kMsgEntry:
        // The list is not cleared here: its new frame starts at index 0 and overwrites in place,
        // and end_array cuts off what is left over.
        stack_.push_back(Frame{Kind::kEntryList, &static_cast<SyncMsg*>(f.target)->msg_entry});
        return true;
      case Field::kPr:
        stack_.push_back(Frame{Kind::kFloatList, &static_cast<MsgEntry*>(f.target)->pr});
        return true;
      case Field::kPrInit:
        stack_.push_back(Frame{Kind::kFloatList, &static_cast<MsgEntry*>(f.target)->pr_init});
        return true;
      case Field::kUnknown: return SkipOpen();
      default: return Fail("array", FieldName(f.pending));
    }
  }

  bool end_array() override {
    if (Skipping()) return SkipClose();
    Frame& f = stack_.back();
    // Elements beyond the ones just read go, and a list given as [] is empty, not null.
    if (f.kind == Kind::kEntryList) {
      // The index equals the number of elements just read, so three old entries followed by a list
      // of one leave one.
      static_cast<std::vector<MsgEntry>*>(f.target)->resize(f.index);
    } else {
      auto& list = *static_cast<utils::NullableList<float>*>(f.target);
      list.Items().resize(f.index);
    }
    stack_.pop_back();
    return true;
  }

  // Called for malformed text, and also for a number beyond the range of double such as 1e400,
  // even under an ignored key. An error recorded earlier is kept.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

 private:
  bool Skipping() const { return !stack_.empty() && stack_.back().kind == Kind::kSkip; }
  bool SkipScalar() { return true; }
  // Opens a skip frame or deepens the current one. For an ignored {"a":[{}]} the depth goes 1, 2,
  // 3 and then back to 0, where SkipClose removes the frame.
  bool SkipOpen() {
    if (Skipping()) {
      ++stack_.back().skipDepth;
    } else {
      stack_.push_back(Frame{Kind::kSkip});
      stack_.back().skipDepth = 1;
    }
    return true;
  }
  bool SkipClose() {
    // The parser guarantees matching brackets, so the count reaches 0 exactly at the close of the
    // container that started the skip.
    if (--stack_.back().skipDepth == 0) stack_.pop_back();
    return true;
  }

  // A top-level value other than an object (or null) cannot be a message.
  bool Top(bool isNull) {
    topSeen_ = true;
    if (isNull) return true;
    return Fail("value", "SyncProto");
  }

  bool Integer(int64_t sv, bool isSigned, uint64_t uv) {
    if (Skipping()) return SkipScalar();
    if (stack_.empty()) return Top(false);
    Frame& f = stack_.back();
    if (f.kind == Kind::kFloatList) {
      // "-0" arrives as the integer 0 with its sign lost, so the text just read is consulted.
      // Without a reached_ pointer this check is left out.
      if (isSigned && sv == 0 && reached_ && utils::JsonZeroWasNegative(text_, *reached_)) {
        StoreFloat(f, -0.0f);
        return true;
      }
      // One rounding from the exact integer to the nearest float.
      StoreFloat(f, isSigned ? static_cast<float>(sv) : static_cast<float>(uv));
      return true;
    }
    if (f.kind == Kind::kEntryList) return Fail("number", "record");
    // Above 2^63-1 the cast below wraps, so v may be used only when fits64 holds. Without that
    // test in fits32, 18446744073709551615 would pass as -1.
    const bool fits64 = isSigned || uv <= static_cast<uint64_t>(INT64_MAX);
    const int64_t v = isSigned ? sv : static_cast<int64_t>(uv);
    auto fits32 = [&] { return fits64 && v >= INT32_MIN && v <= INT32_MAX; };
    // The 64-bit fields test fits64 and the 32-bit ones fits32 before storing, so an oversized
    // number is refused and not truncated.
    switch (f.pending) {
      case Field::kMsgId:
        if (!fits64) return Fail("number", "int64");
        static_cast<SyncProto*>(f.target)->msg_id = v;
        return true;
      case Field::kVersion:
        if (!fits64) return Fail("number", "int64");
        static_cast<SyncMsg*>(f.target)->version = v;
        return true;
      case Field::kOpType:
        if (!fits32()) return Fail("number", "MsgEntry_OP_TYPE");
        static_cast<MsgEntry*>(f.target)->op_type = static_cast<int32_t>(v);
        return true;
      case Field::kFileSize:
        if (!fits32()) return Fail("number", "int32");
        static_cast<ObjectInfo*>(f.target)->file_size = static_cast<int32_t>(v);
        return true;
      case Field::kUnknown: return true;
      default: return Fail("number", FieldName(f.pending));
    }
  }

  // Overwrites an element left from an earlier occurrence of the list or appends a new one. The
  // index never exceeds the size, so appending always lands at the index.
  static void StoreFloat(Frame& f, float x) {
    auto& list = *static_cast<utils::NullableList<float>*>(f.target);
    if (f.index < list.size()) {
      list[f.index] = x;
    } else {
      list.push_back(x);
    }
    ++f.index;
  }

  // Correctly rounded decimal-to-float32 (no detour through double, which could round
  // twice). Beyond the float range is an error; below it the value underflows to the
  // nearest subnormal or zero, as it reads.
  static bool ParseFloat32(const std::string& text, float& out) {
    // strtof_l sets errno on a range error but does not clear it on success, so a stale ERANGE
    // could be taken for a new one.
    errno = 0;
    char* end = nullptr;
    // Going through double, 1.00000005960464477539062500001 would first round to the exact
    // midpoint between two floats and then down to 1; read directly it gives the float just above
    // 1.
    out = strtof_l(text.c_str(), &end, CLocale());
    if (end != text.c_str() + text.size()) return false;
    // ERANGE is reported for underflow too, so the infinity test tells them apart: 1e39 is
    // refused, 1e-50 is accepted as 0.
    if (errno == ERANGE && std::isinf(out)) return false;
    return true;
  }

  // Completes the messages of Fail with both the field and its expected type. A new field needs a
  // case here, or its errors just say "field".
  static std::string_view FieldName(Field f) {
    switch (f) {
      case Field::kMsgId: return "SyncProto.msg_id of type int64";
      case Field::kSyncMsg: return "SyncProto.sync_msg of type SyncMsg";
      case Field::kIsFull: return "SyncMsg.is_full of type bool";
      case Field::kVersion: return "SyncMsg.version of type int64";
      case Field::kMsgEntry: return "SyncMsg.msg_entry of type []MsgEntry";
      case Field::kOpType: return "MsgEntry.op_type of type MsgEntry_OP_TYPE";
      case Field::kShowId: return "MsgEntry.show_id of type string";
      case Field::kEnabled: return "MsgEntry.enabled of type bool";
      case Field::kPr: return "MsgEntry.pr of type []float32";
      case Field::kPrInit: return "MsgEntry.pr_init of type []float32";
      case Field::kObjType: return "MsgEntry.obj_type of type string";
      case Field::kInfo: return "MsgEntry.info of type ObjectInfo";
      case Field::kId: return "ObjectInfo.id of type string";
      case Field::kName: return "ObjectInfo.name of type string";
      case Field::kOwnerId: return "ObjectInfo.owner_id of type string";
      case Field::kFileType: return "ObjectInfo.file_type of type string";
      case Field::kCategory: return "ObjectInfo.category of type string";
      case Field::kFileSize: return "ObjectInfo.file_size of type int32";
      case Field::kRelateName: return "ObjectInfo.relate_name of type string";
      default: return "field";
    }
  }

  // Keeps the first reason and returns false, so a callback can end the parse with "return
  // Fail(...)". A number for "enabled" gives "json: cannot unmarshal number into MsgEntry.enabled
  // of type bool".
  bool Fail(std::string_view what, std::string_view into) {
    if (error_.empty()) {
      error_ = "json: cannot unmarshal ";
      error_.append(what).append(" into ").append(into);
    }
    return false;
  }

  SyncProto& out_;
  std::string_view text_;
  const char** reached_ = nullptr;
  // Empty before the first value and again once the message's object has closed.
  std::vector<Frame> stack_;
  // Scratch space for key(), kept as a member so that its capacity is reused between keys.
  std::string folded_;
  std::string error_;
  bool topSeen_ = false;
};

}  // namespace

utils::Result<SyncProto> DecodeSyncProto(std::string_view text) {
  // The event parser would stop at a NUL byte as at the end of the text.
  if (utils::JsonHasNul(text)) return utils::Status::Error("json: invalid character NUL in message");
  SyncProto out;
  bool ok;
  std::string error;
  // Tracking the read position is needed only to recover the sign of "-0", so other texts are
  // parsed through plain iterators.
  if (utils::JsonMayHoldNegativeZero(text)) {
    // The iterators and the decoder share this variable through its address, so it has to outlive
    // the parse.
    const char* reached = text.data();
    Decoder d(out, text, &reached);
    // The final true asks for strict parsing: anything but white space after the message is an
    // error.
    ok = nlohmann::json::sax_parse(utils::JsonTextIter(text.data(), &reached),
                                   utils::JsonTextIter(text.data() + text.size(), &reached), &d,
                                   nlohmann::json::input_format_t::json, true);
    // Copied out because the decoder ends with this block.
    error = d.Error();
  } else {
    Decoder d(out);
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &d,
                                   nlohmann::json::input_format_t::json, true);
    error = d.Error();
  }
  // On failure the partly filled message is dropped and the caller gets the reason alone.
  if (!ok) {
    return utils::Status::Error(error.empty() ? "json: invalid message" : error);
  }
  return out;
}

}  // namespace syncmsg
