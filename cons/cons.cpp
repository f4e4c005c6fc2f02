/*
 * Looks up status texts and converts the response envelope to and from text. ParseResponse turns
 * bad input into an error Status instead of letting the JSON exception out. Writing runs from
 * WriteJson through StatusText and EncodeEnvelope to detail::WriteEnvelopeText, which hands the
 * body to the web context.
 */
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
  // Built on the first call and kept from then on, so callers share one object; InitCons makes
  // that call early.
  static const utils::Status err = utils::Status::Error(std::string(kIrrecoverableText));
  return err;
}

bool IsIrrecoverable(const utils::Status& st) { return st == ERR_IRRECOVERABLE(); }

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
  // A null counts as absent and leaves Code at 0, while a quoted "10200" is refused.
  if (const auto* c = utils::FindKeyFold(doc, "code"); c && !c->is_null()) {
    if (!c->is_number_integer()) {
      return utils::Status::Error("invalid response envelope: \"code\" is not an integer");
    }
    r.Code = c->get<int>();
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
  // The nullptr selects the three-argument template, which writes it as null.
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
