// The recorded files of a lecture submission (a video and a model file per part) are named by
// paths on the server machine, and the route that takes submissions ("/ready/go") carries no
// token and answers any peer that reaches it: it belongs inside the installation's network
// boundary. So that a submission cannot make the server read (and publish) whatever it can
// reach, a named file must be a regular file, and, when recording folders are set, lie inside
// one of them: the environment variable ZORV_LECTURE_FILE_ROOTS lists them, separated by ":".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/files.h"
#include "utils/status.h"

namespace lecture {

// The recording folders (resolved), from ZORV_LECTURE_FILE_ROOTS on first use unless set.
std::vector<std::string> RecordedFileRoots();
void SetRecordedFileRoots(std::vector<std::string> roots);  // tests; resolved when set

// The resolved path of a recorded file, or why it is refused.
utils::Result<std::string> CheckRecordedFile(const std::string& path);
// Opens a recorded file for reading after the checks above.
utils::Result<std::unique_ptr<utils::File>> OpenRecordedFile(const std::string& path);

}  // namespace lecture
