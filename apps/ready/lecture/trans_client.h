// The main server's client of the transcoding service (brellmox) at `trans_server`: upload or
// name a recorded video to have it transcoded, then fetch the results into the working folder.
// Every answer of the service with a status of 300 or more is ERR_IRRECOVERABLE (the lecture
// upload is not retried); every other failure is an ordinary error (retried).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "utils/status.h"

namespace lecture {

// The JSON reply of a transcoding job (the service's ResultList).
struct TResponse {
  std::string FilenamePrefix;       // "filename_prefix"
  std::string VideoFilename;        // "video_filename"
  std::string HlsFilename;          // "hls_filename"
  std::string ScreenshotsFilename;  // "screenshots_filename"
  bool WithHlsPush = false;         // "with_hls_push"
  std::string SubLocation;          // "sub_location"
  bool HlsPushError = false;        // "hls_push_error"

  template <class F>
  void JsonFields(F& f) const {
    f("filename_prefix", FilenamePrefix);
    f("video_filename", VideoFilename);
    f("hls_filename", HlsFilename);
    f("screenshots_filename", ScreenshotsFilename);
    f("with_hls_push", WithHlsPush);
    f("sub_location", SubLocation);
    f("hls_push_error", HlsPushError);
  }
};

// Decodes a job reply (keys without regard to case; wrong value types refused).
utils::Result<TResponse> DecodeTResponse(std::string_view body);

// Folder into which fetched results are written: the working folder ("") unless set (tests).
void SetTransFileDir(std::string dir);
std::string TransFileDir();
// Path of a fetched result of that name.
std::string TransFilePath(const std::string& name);
// Each upload attempt fetches into a folder of its own inside TransFileDir(), named
// "zorv-fetch-XXXXXX" and removed with its content when the attempt ends.
utils::Result<std::string> MakeFetchFolder();
// Removes the fetch folders that a crashed process left in TransFileDir() (uploader start).
void SweepFetchFolders();

struct TransClient {
  bool IsLocal = false;
  bool Video = false;
  bool HLS = false;
  bool Push = false;
  std::string PushAddress;
  bool Screenshots = false;
  int64_t HLSTime = 0;
  int64_t ShotTime = 0;
  std::string Type;
  std::string Location;  // TranscodeLocal: the video as the service reads it
  bool Delete = false;   // GetTransFile: the service deletes the file after sending it
  std::string Dir;       // GetTransFile: folder of the fetched file (TransFileDir() when empty)
  std::shared_ptr<TResponse> Resp;
  std::shared_ptr<utils::Reader> Input;  // Transcode: the video; opened and closed by the caller

  // POST "/transcode": multipart, the option fields then the part "input" (file name "file").
  utils::Status Transcode();
  // POST "/transcode_local": form-encoded option fields and "location".
  utils::Status TranscodeLocal();
  // POST "/get_trans_file?[delete=true&]name=<name>": the body into FetchPath(name),
  // returned opened for reading from its start. An empty or unsafe name is ERR_IRRECOVERABLE
  // before any request; a failed write leaves no partial file.
  utils::Result<std::unique_ptr<utils::File>> GetTransFile(const std::string& name);
  std::string FetchPath(const std::string& name) const;

  // The option fields as sent (both transcoding calls).
  std::map<std::string, std::string> OptionFields() const;
};

// Form encoding of `fields` (keys ascending, "+" for blanks), as the request bodies use it.
std::string FormEncode(const std::map<std::string, std::string>& fields);

}  // namespace lecture
