/*
 * Sorts a file name's extension into a category and a type by a linear search of one constant
 * table. Both lookups pass their argument through Normalize first, because the keys are upper case
 * without a dot and Find compares exactly. A miss is not an error: it gives the default words. The
 * table is constant, so calls from several threads need no lock.
 */
#include "filesystem/meta/filetype.h"

#include <cctype>

namespace meta {

// The count 76 is part of the return type, so a new row means changing it here, in kTable and in
// the header. If it exceeded the rows listed, the rest would be empty pairs, and Find would match
// the empty extension and give an empty category instead of OTHER.
const std::array<std::pair<std::string_view, std::string_view>, 76>& FileType::Entries() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 76> kTable{{
      // AUDIO (11)
      {"MP3", "AUDIO"}, {"AAC", "AUDIO"}, {"WMA", "AUDIO"}, {"WAV", "AUDIO"}, {"PCM", "AUDIO"},
      {"ALS", "AUDIO"}, {"ALAC", "AUDIO"}, {"TAK", "AUDIO"}, {"FLAC", "AUDIO"}, {"APE", "AUDIO"},
      {"WV", "AUDIO"},
      // VIDEO (21)
      {"FLV", "VIDEO"}, {"AVI", "VIDEO"}, {"WMV", "VIDEO"}, {"ASF", "VIDEO"}, {"WMVHD", "VIDEO"},
      {"DAT", "VIDEO"}, {"VOB", "VIDEO"}, {"MPG", "VIDEO"}, {"MPEG", "VIDEO"}, {"MP4", "VIDEO"},
      {"3GP", "VIDEO"}, {"3G2", "VIDEO"}, {"MKV", "VIDEO"}, {"RM", "VIDEO"}, {"RMVB", "VIDEO"},
      {"MOV", "VIDEO"}, {"QT", "VIDEO"}, {"OGG", "VIDEO"}, {"OGV", "VIDEO"}, {"OGA", "VIDEO"},
      {"MOD", "VIDEO"},
      // PHOTO (27)
      {"BMP", "PHOTO"}, {"IFF", "PHOTO"}, {"ILBM", "PHOTO"}, {"TIFF", "PHOTO"}, {"TIF", "PHOTO"},
      {"PNG", "PHOTO"}, {"GIF", "PHOTO"}, {"JPEG", "PHOTO"}, {"JPG", "PHOTO"}, {"MNG", "PHOTO"},
      {"XPM", "PHOTO"}, {"PSD", "PHOTO"}, {"PSP", "PHOTO"}, {"UFO", "PHOTO"}, {"XCF", "PHOTO"},
      {"PCX", "PHOTO"}, {"PPM", "PHOTO"}, {"PS", "PHOTO"}, {"EPS", "PHOTO"}, {"AI", "PHOTO"},
      {"FH", "PHOTO"}, {"SWF", "PHOTO"}, {"FLA", "PHOTO"}, {"SVG", "PHOTO"}, {"WMF", "PHOTO"},
      {"DXF", "PHOTO"}, {"CGM", "PHOTO"},
      // DOCUMENTS (17)
      {"TXT", "DOCUMENTS"}, {"RTF", "DOCUMENTS"}, {"TEX", "DOCUMENTS"}, {"LTX", "DOCUMENTS"},
      {"DOC", "DOCUMENTS"}, {"DOCX", "DOCUMENTS"}, {"PPT", "DOCUMENTS"}, {"PPTX", "DOCUMENTS"},
      {"WPS", "DOCUMENTS"}, {"ODF", "DOCUMENTS"}, {"PDF", "DOCUMENTS"}, {"XLS", "DOCUMENTS"},
      {"XLSX", "DOCUMENTS"}, {"DOCM", "DOCUMENTS"}, {"DOTX", "DOCUMENTS"}, {"PPSX", "DOCUMENTS"},
      {"POTX", "DOCUMENTS"},
  }};
  return kTable;
}

std::string FileType::Normalize(std::string_view ext) {
  std::string s;
  s.reserve(ext.size());
  // toupper is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char.
  for (char c : ext) s.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  // The index of the first character that is not a dot equals the number of leading dots: "..MP4"
  // gives 2 and leaves "MP4". Inner dots stay, and a text of nothing but dots becomes empty.
  size_t dots = s.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : s.substr(dots);
}

// The pointer leads into the static table, so it stays valid; null means that the extension is not
// listed.
const std::string_view* FileType::Find(std::string_view n) {
  for (const auto& e : Entries())
    if (e.first == n) return &e.second;
  return nullptr;
}

std::string FileType::getCategory(std::string_view ext) const {
  const std::string_view* c = Find(Normalize(ext));
  return std::string(c ? *c : kDefaultCategory);
}

std::string FileType::getFileType(std::string_view ext) const {
  std::string n = Normalize(ext);
  return Find(n) ? n : std::string(kDefaultType);
}

}  // namespace meta
