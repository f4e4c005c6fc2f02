// Where an HLS set lives: the sub-location rule that spreads sets over the 1000 sub-folders
// s1000..s1999 of an HLS location, and the path checks the push uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ffmpeg {

// 32-bit FNV-1a of the text's bytes.
uint32_t FNV1aHashCode(std::string_view text);
// "s" followed by the hash modulo 1000, plus 1000.
std::string CalHLSSubDir(std::string_view name);
// The sub-location of a set from its prefix, playlist name, tar name or MP4 name: a trailing
// ".m3u8", then "_hls.tar", then ".mp4" are cut (each at most once, exact case) first.
std::string CalHLSSecondaryPath(std::string_view name);

// The path exists, is no folder, and its extension, lower-cased, is ".tar".
bool CheckTarFile(const std::string& path);
// The path exists and is a folder.
bool CheckHLSPath(const std::string& path);

// Joins two paths and cleans the result the way the service names every file ("a//b/../c"
// gives "a/c"; an empty element is left out).
std::string JoinPath(std::string_view dir, std::string_view name);
// The last element of a path ("/a/b.tar" gives "b.tar").
std::string BaseName(std::string_view path);
// The work-directory path of a name.
std::string getAbsPath(std::string_view name);

bool HasSuffix(std::string_view s, std::string_view suffix);
bool HasPrefix(std::string_view s, std::string_view prefix);

}  // namespace ffmpeg
