#include "apps/ready/uploader.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/trans_client.h"
#include "cons/cons.h"
#include "utils/log.h"

namespace ready {

LectureUploader* LECTURE_UPLOADER = nullptr;

namespace {

// A counter of failed attempts grows by one and stays at INT64_MAX rather than wrapping round
// to the front of the queue.
int64_t SaturatingIncrement(int64_t v) { return v == INT64_MAX ? v : v + 1; }

}  // namespace

utils::Status LectureMeta::uploadLecture() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  lecture::Lecture l = lecture::NewLecture(*LectureSubmit, LectureContent, now);
  utils::Status st = l.Package();
  if (st.ok()) st = l.SaveToOss();
  if (!st.ok()) {
    // Results not yet fetched would stay in the transcoding service's work folder for good.
    l.DiscardTransFiles();
    return st;
  }
  if (st = l.Commit(); !st.ok()) {
    utils::LogDebug("post lecture: {}", l.ToJson());
    return st;
  }
  return utils::OkStatus();
}

utils::Status LectureMeta::update() { return LectureSubmit->Update(); }

LectureUploader::LectureUploader(UploaderSettings s) : s_(std::move(s)) {
  if (!s_.attempt) s_.attempt = [](LectureMeta& m) { return m.uploadLecture(); };
}

// The worker threads hold `this`, so they must have ended before the queues they use are
// destroyed.
LectureUploader::~LectureUploader() { Stop(); }

void LectureUploader::Stop() { workers_.Stop(); }

void LectureUploader::Push(const LectureMetaPtr& job) {
  queue.Push(job, job->LectureSubmit->Priority);
  // An idle main worker takes the job now instead of at the end of its pause.
  workers_.Wake();
}

// A failure part-way returns at once, with the jobs read so far already on the queue.
utils::Status LectureUploader::loadUnFinishedTasks() {
  auto subs = lecture::LectureSubmitLocal{}.GetUnUploadedLectures();
  if (!subs.ok()) return subs.status();
  for (auto& s : *subs) {
    auto parts = s->GetContents();
    if (!parts.ok()) return parts.status();
    auto job = std::make_shared<LectureMeta>();
    job->LectureSubmit = s;
    job->LectureContent = std::move(*parts);
    Push(job);
  }
  return utils::OkStatus();
}

void LectureUploader::startUploadWorkers() {
  // Fetch folders of attempts that a crash cut short.
  lecture::SweepFetchFolders();
  for (int i = 0; i < s_.mainWorkers || i < s_.retryWorkers; ++i) {
    if (i < s_.retryWorkers) workers_.Spawn([this] { retryWorker(); });
    if (i < s_.mainWorkers) workers_.Spawn([this] { mainWorker(); });
  }
}

void LectureUploader::run(const LectureMetaPtr& job, bool retry) {
  lecture::LectureSubmitLocal& sub = *job->LectureSubmit;
  utils::LogInfo("Lecture uploader now upload lecture, contentId: {}, lectureName: {}", sub.ContentId,
                 sub.LectureName);
  sub.LastTryTime = static_cast<int64_t>(std::time(nullptr));
  utils::Status err = s_.attempt(*job);
  if (err.ok()) {
    sub.Status = std::string(lecture::kStatusSucceeded);
  } else {
    if (retry) utils::LogError("upload lecture error, msg: {}", err.message());
    sub.ErrorCount = SaturatingIncrement(sub.ErrorCount);
    sub.Priority = SaturatingIncrement(sub.Priority);
    sub.Status = std::string(cons::IsIrrecoverable(err) ? lecture::kStatusFailed : lecture::kStatusError);
  }
  bool retryLater = false;
  if (sub.Status == lecture::kStatusError) {
    utils::LogError("upload lecture error, would retry, contentId: {}, lectureName: {}, error count: {}",
                    sub.ContentId, sub.LectureName, sub.ErrorCount);
    retryLater = true;
  } else if (sub.Status == lecture::kStatusFailed) {
    utils::LogError("upload lecture fatal error, contentId: {}, lectureName: {}, error count: {}", sub.ContentId,
                    sub.LectureName, sub.ErrorCount);
  } else {
    utils::LogInfo("upload lecture finished, contentId: {}, lectureName: {}, error count: {}", sub.ContentId,
                   sub.LectureName, sub.ErrorCount);
  }
  if (utils::Status st = job->update(); !st.ok()) {
    utils::LogError("update lecture upload status failed, msg: {}", st.message());
  }
  // An attempt counts as done once its row is written, so whoever watches the count reads the
  // row's new state.
  attempts_.fetch_add(1);
  // Only after its row is written may another worker take the job: one job, one worker.
  if (retryLater) errorQueue.Push(job, sub.Priority);
}

void LectureUploader::mainWorker() {
  while (!workers_.Stopping()) {
    // Drawn before the look at the queue: a Push between the look and the pause ends the pause.
    const uint64_t ticket = workers_.WakeTicket();
    auto [job, prio] = queue.Pop();
    if (!job) {
      if (!workers_.SleepFor(s_.pause, ticket)) return;
      continue;
    }
    run(*job, false);
  }
}

void LectureUploader::retryWorker() {
  while (!workers_.Stopping()) {
    // The pause comes before the take, so a job that has just failed is not tried again at once by
    // an idle worker. With an empty queue the second pause follows: 10 seconds between looks at
    // the default setting.
    if (!workers_.SleepFor(s_.pause)) return;
    auto [job, prio] = errorQueue.Pop();
    if (!job) {
      if (!workers_.SleepFor(s_.pause)) return;
      continue;
    }
    run(*job, true);
  }
}

utils::Status InitLectureUploader() { return InitLectureUploader(UploaderSettings{}); }

utils::Status InitLectureUploader(UploaderSettings s) {
  // A repeated call keeps the first uploader and drops the settings passed in.
  if (LECTURE_UPLOADER) return utils::OkStatus();
  auto* u = new LectureUploader(std::move(s));  // lives until the process ends
  LECTURE_UPLOADER = u;
  // Loading before the workers start lets them choose by priority among all the reloaded jobs. If
  // it fails, no worker is started.
  if (utils::Status st = u->loadUnFinishedTasks(); !st.ok()) return st;
  u->startUploadWorkers();
  return utils::OkStatus();
}

}  // namespace ready
