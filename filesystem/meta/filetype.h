// The file-type table: a file name's extension sorted into a category and a type for the
// journal entries. Built into the program (constant data), shared read-only by all threads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace meta {

inline constexpr std::string_view kDefaultCategory = "OTHER";
inline constexpr std::string_view kDefaultType = "UNKNOWN";

class FileType {
 public:
  // Upper-cased, every leading "." stripped: ".mp4", "mp4" and "..Mp4" are all "MP4".
  static std::string Normalize(std::string_view ext);
  // "AUDIO", "VIDEO", "PHOTO", "DOCUMENTS", or "OTHER" for any other extension (the empty one too).
  std::string getCategory(std::string_view ext) const;
  // The normalised extension when the table has it, else "UNKNOWN".
  std::string getFileType(std::string_view ext) const;

  // The table: upper-case extension -> category (76 entries).
  static const std::array<std::pair<std::string_view, std::string_view>, 76>& Entries();

 private:
  static const std::string_view* Find(std::string_view normalized);
};

// The one instance.
inline constexpr FileType IFileType{};

}  // namespace meta
