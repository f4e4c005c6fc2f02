// Sending an HLS tar to where a job asked: another transcoding service over HTTP, or a local
// HLS folder.
#pragma once

#include <string>

#include "utils/status.h"

namespace ffmpeg {

// Pushes the tar at `tarPath`. An address beginning "http://" or "https://" (exact case) gets
// a streamed multipart POST with the one file part "input" named by the tar's base name; a
// reply status above 299 fails the push. Any other address must be an existing folder, into
// whose sub-location of the set the tar is unpacked (PushHLSToLocal).
utils::Status PushHLS(const std::string& tarPath, const std::string& address);

}  // namespace ffmpeg
