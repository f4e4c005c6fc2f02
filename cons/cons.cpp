#include "cons/cons.h"

#include "utils/strings.h"
#include "utils/jsonparse.h"

namespace cons {

std::string_view StatusText(int code) {
  for (const auto& e : statusText) {
    if (e.code == code) return e.text;
  }
  return {};
}

const utils::Status& ERR_IRRECOVERABLE() {
  // Known by identity: an error made elsewhere with the same words is an ordinary one.
  static const char identity = 0;
  static const utils::Status err = utils::Status::Tagged(std::string(kIrrecoverableText), &identity);
  return err;
}

bool IsIrrecoverable(const utils::Status& st) { return st.Is(ERR_IRRECOVERABLE()); }

void InitCons() { (void)ERR_IRRECOVERABLE(); }

utils::Result<Response> ParseResponse(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = utils::ParseJson(body);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Errorf("invalid response envelope: {}", e.what());
  }
  if (!doc.is_object()) return utils::Status::Error("invalid response envelope: not an object");
  Response r;
  if (const auto* c = utils::FindKeyFold(doc, "code"); c && !c->is_null()) {
    // A code beyond an int is refused rather than cut down to one (10200 + 2^32 is no 10200).
    int64_t code = 0;
    if (!utils::JsonInt64(*c, code) || code < INT32_MIN || code > INT32_MAX) {
      return utils::Status::Error("invalid response envelope: \"code\" is not an integer");
    }
    r.Code = static_cast<int>(code);
  }
  if (const auto* m = utils::FindKeyFold(doc, "msg"); m && !m->is_null()) {
    if (!m->is_string()) {
      return utils::Status::Error("invalid response envelope: \"msg\" is not a string");
    }
    r.Message = m->get<std::string>();
  }
  if (const auto* d = utils::FindKeyFold(doc, "data")) r.Data = *d;
  return r;
}

std::string EncodeEnvelope(int code, std::string_view msg) {
  return EncodeEnvelope(code, msg, nullptr);
}

namespace detail {
void WriteEnvelopeText(web::Context& res, const std::string& body) {
  // "application/json; charset=utf-8", status 200 whatever the code; a client that has gone
  // is not an error here.
  res.JSON(200, body);
}
}  // namespace detail

void WriteJson(web::Context& res, int code) {
  detail::WriteEnvelopeText(res, EncodeEnvelope(code, StatusText(code)));
}

}  // namespace cons
