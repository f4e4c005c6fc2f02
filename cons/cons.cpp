#include "cons/cons.h"

#include <cctype>

namespace cons {

std::string_view StatusText(int code) {
  for (const auto& e : statusText) {
    if (e.code == code) return e.text;
  }
  return {};
}

const utils::Status& ERR_IRRECOVERABLE() {
  static const utils::Status err = utils::Status::Error(std::string(kIrrecoverableText));
  return err;
}

bool IsIrrecoverable(const utils::Status& st) { return st == ERR_IRRECOVERABLE(); }

void InitCons() { (void)ERR_IRRECOVERABLE(); }

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}
}  // namespace

utils::Result<Response> ParseResponse(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Errorf("invalid response envelope: {}", e.what());
  }
  if (!doc.is_object()) return utils::Status::Error("invalid response envelope: not an object");
  Response r;
  if (const auto* c = FindFold(doc, "code"); c && !c->is_null()) {
    if (!c->is_number_integer()) {
      return utils::Status::Error("invalid response envelope: \"code\" is not an integer");
    }
    r.Code = c->get<int>();
  }
  if (const auto* m = FindFold(doc, "msg"); m && !m->is_null()) {
    if (!m->is_string()) {
      return utils::Status::Error("invalid response envelope: \"msg\" is not a string");
    }
    r.Message = m->get<std::string>();
  }
  if (const auto* d = FindFold(doc, "data")) r.Data = *d;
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
