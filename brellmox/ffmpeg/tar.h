// Packing job outputs into POSIX tars and unpacking an HLS tar into an HLS location.
#pragma once

#include <string>
#include <vector>

#include "utils/status.h"

struct archive;

namespace ffmpeg {

// Which files of a folder to pack. Names are matched literally, never as glob patterns, since
// a prefix may come from an uploaded file's name ("*.mp4" must not pack every job's files):
// a name matches when it equals head + tail, or, with `anyMiddle`, when it begins with head,
// ends with tail and has any run of characters between them.
struct FileMatch {
  std::string head;
  std::string tail;
  bool anyMiddle = false;

  bool Matches(std::string_view name) const;
};

// Packs every file of `dir` that matches, pattern by pattern, each pattern's files in ascending
// name order, into the tar `dir`/`prefix`_`postfix`.tar (replacing one of that name). The tar
// is finished, flushed and closed before anything else happens; only then, unless
// keepOriginal, are the packed files removed, so a failing disk never loses both the files and
// their tar. Returns the tar's path.
utils::Result<std::string> tarFiles(const std::string& dir, const std::vector<FileMatch>& patterns,
                                    const std::string& postfix, bool keepOriginal,
                                    const std::string& prefix);

// Adds one file as a regular entry named by its base name; folders are skipped.
utils::Status addFile(struct archive* tw, const std::string& path);

// Unpacks the HLS tar at `tarPath` into `folder`'s sub-location of the set, in a task of its
// own. Takes only regular ".ts" and ".m3u8" entries; every one must begin with the set's prefix
// (the tar's name without "_hls.tar") and hold no separator. Each file is written under a
// temporary name and renamed into place once the whole tar has been read, segments before the
// playlist, so a reader that finds the playlist finds its segments and a failed unpacking leaves
// an earlier copy of the set as it was.
utils::Status PushHLSToLocal(const std::string& folder, const std::string& tarPath);

}  // namespace ffmpeg
