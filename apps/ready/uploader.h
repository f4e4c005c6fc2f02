// The lecture uploader works lecture submissions off in the background: 5 main workers take
// jobs from the main queue, 5 retry workers from the retry queue; each job gets one upload
// attempt (transcode, store, commit), its outcome is written to the submission's row, and a
// job that failed with an ordinary error goes on the retry queue. ERR_IRRECOVERABLE ends a
// job ("FAILED"). The queues live in memory; the rows carry the state over a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "apps/ready/lecture/submit.h"
#include "apps/ready/workers.h"
#include "utils/pqueue.h"
#include "utils/status.h"

namespace ready {

inline constexpr int kUploadMainWorkers = 5;
inline constexpr int kUploadRetryWorkers = 5;

// One job: a submission and its parts in index order.
struct LectureMeta {
  std::shared_ptr<lecture::LectureSubmitLocal> LectureSubmit;
  std::vector<std::shared_ptr<lecture::LectureContentLocal>> LectureContent;

  // One upload attempt: builds the lecture, then Package, SaveToOss and Commit.
  utils::Status uploadLecture();
  // Writes the submission's row.
  utils::Status update();
};
using LectureMetaPtr = std::shared_ptr<LectureMeta>;

struct UploaderSettings {
  // An empty main queue is looked at again after the pause, or at once when Push wakes the
  // worker; a retry worker waits it before every take and after finding its queue empty.
  std::chrono::milliseconds pause{5000};
  // The attempt (uploadLecture unless a test replaces it).
  std::function<utils::Status(LectureMeta&)> attempt;
  // Worker counts (tests take fewer to see the order in which one worker takes its jobs).
  int mainWorkers = kUploadMainWorkers;
  int retryWorkers = kUploadRetryWorkers;
};

class LectureUploader {
 public:
  explicit LectureUploader(UploaderSettings s = {});
  ~LectureUploader();  // Stop()
  LectureUploader(const LectureUploader&) = delete;
  LectureUploader& operator=(const LectureUploader&) = delete;

  // Puts every submission with status "ADDED" or "ERROR" on the main queue at its priority.
  utils::Status loadUnFinishedTasks();
  // Starts five times a retry worker and then a main worker (the settings' counts).
  void startUploadWorkers();
  // Ends the workers after their current attempt (tests; the process-wide one runs forever).
  void Stop();

  // A new job on the main queue at its submission's priority; an idle main worker is woken
  // to take it at once (the pause stays as the fallback for jobs put on `queue` directly).
  void Push(const LectureMetaPtr& job);

  utils::PQueue<LectureMetaPtr> queue;       // main queue
  utils::PQueue<LectureMetaPtr> errorQueue;  // retry queue

  int64_t Attempts() const { return attempts_.load(); }

 private:
  void mainWorker();
  void retryWorker();
  void run(const LectureMetaPtr& job, bool retry);

  UploaderSettings s_;
  std::atomic<int64_t> attempts_{0};
  WorkerThreads workers_;
};

// The process-wide uploader, set by InitLectureUploader and never replaced.
extern LectureUploader* LECTURE_UPLOADER;

// Start function: creates LECTURE_UPLOADER, reloads the unfinished submissions (a failure
// stops start-up) and starts the workers.
utils::Status InitLectureUploader();
utils::Status InitLectureUploader(UploaderSettings s);

}  // namespace ready
