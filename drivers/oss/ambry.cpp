/*
 * Implements the object store by turning each operation into one HTTP request and its answer into
 * a result. Both upload methods check the metadata, settle the length and meet in postFile, which
 * returns the new blob's id; the read, info and delete methods put that id into their URL path. A
 * failed request passes on its own error, and an unexpected status code becomes an error naming
 * it, except in HealthCheck, which only answers false. Each call builds its own WebPage and only
 * reads Host and Port, so calls share no changing state.
 */
#include "drivers/oss/ambry.h"

#include <charconv>
#include <limits>

#include "utils/webpage.h"

namespace oss {
namespace {

constexpr std::string_view kExtraMessage = "param extra must be a map[string]string.";

// `extra` must be empty or a UserMeta.
utils::Result<const UserMeta*> CheckExtra(const std::any& extra) {
  // No metadata is a success holding a null pointer, so callers must test the pointer as well as
  // the result.
  if (!extra.has_value()) return static_cast<const UserMeta*>(nullptr);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The result
  // points into the caller's `extra` and is valid only as long as that object lives.
  if (const UserMeta* m = std::any_cast<UserMeta>(&extra)) return m;
  return utils::Status::Error(std::string(kExtraMessage));
}

// Case-insensitive substring search; an empty needle matches everything. The casts to unsigned
// char matter because std::tolower is undefined for negative values other than EOF.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < needle.size() && eq; ++j)
      eq = std::tolower(static_cast<unsigned char>(hay[i + j])) ==
           std::tolower(static_cast<unsigned char>(needle[j]));
    if (eq) return true;
  }
  return false;
}

}  // namespace

// Collects the magnitude unsigned and applies the sign last, so that the smallest int64_t can be
// read without signed overflow.
utils::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // One sign at most is taken off: "+" alone leaves no digits and "--5" stops at the second "-",
  // both syntax errors.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return utils::Status::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  };
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    unsigned d = unsigned(c - '0');
    // Tests before multiplying, since v * 10 + d could wrap. With v = 1844674407370955161, d = 5
    // still fits exactly, while d = 6 lowers the bound to ...160 and saturates. The loop ends
    // there, so later characters are not looked at and the answer is "out of range".
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
      break;
    }
    v = v * 10 + d;
  }
  // The negative side reaches one further: 9223372036854775808 is accepted after "-" but not
  // without it.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit)
    return utils::Status::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", s);
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -int64_t(v);
  return int64_t(v);
}

// Exact spellings only: "tRUE" and an empty text are syntax errors.
utils::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return utils::Status::Errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", s);
}

std::string Ambry::BaseURL() const { return "http://" + Host + ":" + std::to_string(Port); }

utils::Result<std::string> Ambry::postFile(std::shared_ptr<utils::Reader> body, int64_t size,
                                           const UserMeta* extra) {
  utils::WebPage wp;
  wp.Url = BaseURL();
  wp.Method = "POST";
  wp.Body = std::move(body);
  // The content type travels in x-ambry-content-type; the request itself names none (and
  // WebPage adds no "Expect"). The owner header goes out with an empty value.
  wp.SetHeader("x-ambry-blob-size", std::to_string(size));
  wp.SetHeader("x-ambry-service-id", "ZorvServer");
  wp.SetHeader("x-ambry-content-type", "application/octet-stream");
  // -1 means that the blob never expires, as in OssMeta::TTL.
  wp.SetHeader("x-ambry-ttl", "-1");
  wp.SetHeader("x-ambry-private", "false");
  wp.SetHeader("x-ambry-owner-id", "");
  // The prefix turns the key "name" into "x-ambry-um-name", so user metadata cannot replace one of
  // the fixed headers above.
  if (extra)
    for (const auto& [k, v] : *extra) wp.SetHeader("x-ambry-um-" + k, v);
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  // Only 201 counts as stored; even a 200 is an error. The reply body goes into the message.
  if (wp.StatusCode != 201)
    return utils::Status::Errorf("Save failed,status code: {},status: {},msg: {}", wp.StatusCode,
                                 wp.Status, wp.RespBody);
  // The id is the Location without its leading "/". A reply that names no blob has stored
  // nothing we could ever find again: that is a failure, not an empty id.
  std::string loc = wp.RespHeader.Get("Location");
  if (loc.size() <= 1)
    return utils::Status::Errorf(
        "Save failed,status code: {},status: {},msg: reply names no blob (\"Location\" is {})",
        wp.StatusCode, wp.Status, loc.empty() ? std::string("missing") : "\"" + loc + "\"");
  // "/AAB1" gives "AAB1"; the other methods put the "/" back when they build their URLs.
  return loc.substr(1);
}

// The length has to be known before sending because it goes out in a header, so a stream that
// cannot tell its length is refused without contacting the server.
utils::Result<std::string> Ambry::PostFile(std::shared_ptr<utils::Reader> file,
                                           const std::any& extra) {
  if (!file) return utils::Status::Error("file can not cast to Size OR Stat.");
  int64_t size = -1;
  // SizeReporter is not itself a Reader, so this cast looks for a stream object that derives from
  // both. The order decides for streams matching several kinds: one that is also a StatReporter is
  // measured by Size(), which cannot return an error.
  if (auto* s = dynamic_cast<SizeReporter*>(file.get())) {
    size = s->Size();
  } else if (auto* sr = dynamic_cast<utils::StringReader*>(file.get())) {
    size = int64_t(sr->Remaining());
  } else if (auto* vr = dynamic_cast<utils::ViewReader*>(file.get())) {
    size = int64_t(vr->Remaining());
  } else if (auto* st = dynamic_cast<StatReporter*>(file.get())) {
    auto r = st->StatSize();
    if (!r.ok()) return r.status();
    size = *r;
  } else if (auto* f = dynamic_cast<utils::File*>(file.get())) {
    auto r = f->Size();
    if (!r.ok()) return r.status();
    size = *r;
  } else {
    return utils::Status::Error("file can not cast to Size OR Stat.");
  }
  auto ex = CheckExtra(extra);
  if (!ex.ok()) return ex.status();
  return postFile(std::move(file), size, *ex);
}

// `block` must stay unchanged until this returns; the request is finished by then, so the view is
// not needed afterwards.
utils::Result<std::string> Ambry::PostFileBlock(std::string_view block, const std::any& extra) {
  auto ex = CheckExtra(extra);
  if (!ex.ok()) return ex.status();
  // Sent straight from the caller's block: no copy of up to 4 MiB per store.
  return postFile(std::make_shared<utils::ViewReader>(block), int64_t(block.size()), *ex);
}

utils::Result<std::string> Ambry::GetFile(const std::string& id) {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/" + id;
  wp.Method = "GET";
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode != 200)
    return utils::Status::Errorf("Get file failed,status code: {},status: {}", wp.StatusCode,
                                 wp.Status);
  // RespBody is a member, not a local variable, so without the move the whole content would be
  // copied.
  return std::move(wp.RespBody);
}

// Pieces already handed over are not taken back if the request fails later, so the sink's output
// counts as complete only once this returns OK.
utils::Status Ambry::GetFileTo(const std::string& id, const PieceSink& sink) {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/" + id;
  wp.Method = "GET";
  // Only a 200 reply carries the content; the body of any other answer is dropped.
  wp.BodySink = [&sink](int status, std::string_view piece) {
    // Answering OK for other statuses lets the request run to its end, so the status check below
    // reports the failure.
    return status == 200 ? sink(piece) : utils::OkStatus();
  };
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode != 200)
    return utils::Status::Errorf("Get file failed,status code: {},status: {}", wp.StatusCode,
                                 wp.Status);
  return utils::OkStatus();
}

utils::Result<OssMeta> Ambry::GetFileInfo(const std::string& id) {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/" + id + "/BlobInfo";
  wp.Method = "GET";
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode != 200)
    return utils::Status::Errorf("Get file info failed,status code: {},status: {}", wp.StatusCode,
                                 wp.Status);
  // Name and Extra stay empty here; user metadata is read separately by GetFileUserMeta.
  OssMeta m;
  auto size = ParseInt64(wp.RespHeader.Get("x-ambry-blob-size"));
  if (!size.ok()) return size.status();
  m.BlobSize = *size;
  auto ttl = ParseInt64(wp.RespHeader.Get("x-ambry-ttl"));
  // An unreadable TTL falls back to "never expires", whereas an unreadable size or private flag
  // fails the whole call.
  m.TTL = ttl.ok() ? *ttl : -1;
  auto priv = ParseBool(wp.RespHeader.Get("x-ambry-private"));
  if (!priv.ok()) return priv.status();
  m.IsPrivate = *priv;
  m.ServiceId = wp.RespHeader.Get("x-ambry-service-id");
  m.ContentType = wp.RespHeader.Get("x-ambry-content-type");
  m.CreationTime = wp.RespHeader.Get("x-ambry-creation-time");
  m.OwnerId = wp.RespHeader.Get("x-ambry-owner-id");
  return m;
}

utils::Result<UserMeta> Ambry::GetFileUserMeta(const std::string& id) {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/" + id + "/UserMetadata";
  wp.Method = "GET";
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  if (wp.StatusCode != 200)
    return utils::Status::Errorf("Get file user meta failed,status code: {},status: {}",
                                 wp.StatusCode, wp.Status);
  // Keys keep the full header name: a value posted as "name" is found under its "x-ambry-um-"
  // name. Of a repeated header only the first value is kept.
  UserMeta out;
  for (const auto& [name, values] : wp.RespHeader)
    if (ContainsFold(name, "x-ambry-um-") && !values.empty()) out[name] = values.front();
  return out;
}

bool Ambry::HealthCheck() {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/healthCheck";
  wp.Method = "GET";
  if (!wp.DoRequest().ok()) return false;
  // The body must be exactly "GOOD"; a trailing newline would already count as unhealthy.
  return wp.StatusCode == 200 && wp.RespBody == "GOOD";
}

utils::Status Ambry::Delete(const std::string& id) {
  utils::WebPage wp;
  wp.Url = BaseURL() + "/" + id;
  wp.Method = "DELETE";
  if (utils::Status s = wp.DoRequest(); !s.ok()) return s;
  // Only 202 is success, so a 200 or a 404 is returned as an error.
  if (wp.StatusCode != 202)
    return utils::Status::Errorf("Delete failed,status code: {},status: {}", wp.StatusCode,
                                 wp.Status);
  return utils::OkStatus();
}

}  // namespace oss
