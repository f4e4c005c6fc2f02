// One transcoding job (Converter) and one MP4-to-HLS segmentation (Segmenter), each running
// ffmpeg once per output in the work directory.
#pragma once

#include <cstdint>
#include <string>

#include "brellmox/ffmpeg/command.h"
#include "utils/status.h"

namespace ffmpeg {

// What callers compare with to tell that every output was made and only the push failed.
extern const utils::Status ERR_PUSH_STREAM;
inline bool IsErrPushStream(const utils::Status& s) { return !s.ok() && s == ERR_PUSH_STREAM; }

class Converter {
 public:
  std::string inputFilename;
  std::string videoScale;
  uint64_t videoKilobitRate = 0;
  uint64_t audioKilobitRate = 0;
  bool withVideo = false;
  bool withHLS = false;
  bool withPush = false;
  std::string pushAddress;
  int64_t hlsTime = 0;
  bool withScreenshots = false;
  int64_t screenshotInterval = 0;
  std::string outputFilenamePrefix;
  std::string videoOutputFilename;
  std::string hlsOutputFilename;
  std::string screenshotsOutputFilename;
  // Folder of the outputs; empty means the configured work directory.
  std::string workDir;

  // Screenshots, MP4, HLS set, push, in that order; the first failing step ends the job.
  // Returns ERR_PUSH_STREAM when every output was made and only the push failed.
  utils::Status Transcode();

  // Command builders (pass-log path in, command out).
  FfmpegCmd OnePass(const std::string& passlog) const;
  FfmpegCmd m3u8(const std::string& passlog) const;
  FfmpegCmd seg_m3u8(const std::string& passlog) const;
  FfmpegCmd ScreenshotCmd() const;

  utils::Result<std::string> takeScreenshot();
  utils::Result<std::string> convertVideo();
  utils::Result<std::string> convertHLS();
  utils::Result<std::string> segmentHLS();

 private:
  std::string Dir() const;
  std::string InDir(const std::string& name) const;
  utils::Result<std::string> PackHLS();
};

class Segmenter {
 public:
  std::string inputFilename;
  bool keepVideo = false;
  bool withPush = false;
  std::string pushAddress;
  int64_t hlsTime = 0;
  std::string outputFilenamePrefix;
  std::string hlsOutputFilename;
  // Folder of the playlist, segments and tar; empty means the configured work directory.
  std::string workDir;

  // Cuts the MP4 into an HLS set, packs it and, when asked, pushes it. Returns
  // ERR_PUSH_STREAM when the set was made and only the push failed.
  utils::Status Segment();

  FfmpegCmd seg_m3u8(const std::string& passlog) const;
  utils::Result<std::string> segmentHLS();

 private:
  std::string Dir() const;
};

}  // namespace ffmpeg
