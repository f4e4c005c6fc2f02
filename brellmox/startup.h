// Start-up of the transcoding service: the work-directory probe, the HLS sub-folders, the
// processor budget, then the HTTP server.
#pragma once

#include <cstdint>
#include <string>

#include "brellmox/configs/configs.h"
#include "utils/status.h"

namespace brellmox {

// The work directory exists, is a folder and takes a new file (a "testfile_" probe, removed
// again whatever the outcome).
utils::Status CheckWorkDir(const std::string& workDir);

// Creates the missing sub-folders s1000..s1999 of the HLS location (never the location itself)
// and checks that each is a folder.
utils::Status CreateHLSSubDirs(const std::string& hlsLocation);

struct CpuBudget {
  int64_t usable = 0;         // processors left to the service: N - reserved_threads
  int64_t threadPerTask = 0;  // "-threads" of each ffmpeg job
  int64_t idle = 0;           // processors no job uses (warned about when not 0)
};

// The processor budget for `logicalProcessors` processors, or the message that stops start-up.
utils::Result<CpuBudget> ComputeCpuBudget(int64_t logicalProcessors, int64_t reservedThreads,
                                          int64_t maxFFmpegTasks);

// Start-up after the configuration was decoded into CONFIG, up to serving: the checks, the
// budget (for `logicalProcessors`, or the machine's when 0) stored in TASK_PARAS. Returns the
// message that stops start-up.
utils::Status Prepare(int64_t logicalProcessors = 0);

// The whole program: options, configuration, Prepare, then serving until the process ends.
int Main(int argc, char** argv);

}  // namespace brellmox
