/*
 * Turns text into nlohmann documents, refusing a text with a NUL byte before the reader sees it.
 * The signed variant searches for a possible "-0" first and runs the event parse only on a hit.
 * There the iterators and the handler share one read position, from which the handler looks back
 * at the characters of a zero.
 */
#include "utils/jsonparse.h"

#include <cstring>
#include <string>

namespace utils {
namespace {

nlohmann::json::parse_error NulError(std::string_view text) {
  const size_t at = static_cast<size_t>(static_cast<const char*>(std::memchr(text.data(), 0, text.size())) -
                                        text.data());
  // The position counts from one: for "{}" followed by NUL, at is 2 and the error names byte 3.
  return nlohmann::json::parse_error::create(
      101, at + 1, "syntax error while parsing value - invalid literal; NUL byte in the text",
      nullptr);
}

// nlohmann's document builder, with "-0" read as -0.0.
class SignedDomParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  SignedDomParser(nlohmann::json& out, std::string_view text, const char** reached)
      : json_sax_dom_parser(out, true), text_(text), reached_(reached) {}

  // Hides the base handler rather than overriding it; sax_parse is a template on the handler's
  // type, so dom must be passed as a SignedDomParser.
  bool number_integer(number_integer_t v) {
    if (v == 0 && JsonZeroWasNegative(text_, *reached_)) return number_float(-0.0, "-0");
    return json_sax_dom_parser::number_integer(v);
  }

 private:
  std::string_view text_;
  const char** reached_;
};

}  // namespace

bool JsonHasNul(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr;
}

nlohmann::json ParseJson(std::string_view text, bool allowExceptions) {
  if (JsonHasNul(text)) {
    if (!allowExceptions) return nlohmann::json(nlohmann::json::value_t::discarded);
    throw NulError(text);
  }
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, allowExceptions);
}

nlohmann::json ParseJsonSigned(std::string_view text) {
  if (JsonHasNul(text)) throw NulError(text);
  if (!JsonMayHoldNegativeZero(text)) return nlohmann::json::parse(text.begin(), text.end());
  nlohmann::json out;
  // Parser copies of the iterators all advance this one variable, so it must outlive the parse.
  const char* reached = text.data();
  SignedDomParser dom(out, text, &reached);
  nlohmann::json::sax_parse(JsonTextIter(text.data(), &reached),
                            JsonTextIter(text.data() + text.size(), &reached), &dom,
                            nlohmann::json::input_format_t::json, true);
  return out;
}

bool JsonMayHoldNegativeZero(std::string_view text) {
  for (size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    const char next = i + 2 < text.size() ? text[i + 2] : ' ';
    // "-0.5" and "-0e1" are read as floats anyway and keep their sign. A hit inside a string
    // merely costs the slower parse.
    if (next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

bool JsonZeroWasNegative(std::string_view text, const char* reached) {
  // The reader has taken the number and at most one character after it (the one that ended
  // it), which is not a digit.
  size_t end = static_cast<size_t>(reached - text.data());
  if (end > text.size()) return false;
  // In "[-0,1]" reached is 4 characters in, past the comma; stepping back gives 3, with "-0" just
  // before it. At the end of the text nothing follows the zero, so no step is taken.
  if (end > 0 && text[end - 1] != '0') --end;
  return end >= 2 && text[end - 1] == '0' && text[end - 2] == '-';
}

}  // namespace utils
