/*
 * Turns the options of a TransClient into HTTP requests to the transcoding service and its answers
 * into a decoded reply or a file on disk. Transcode and TranscodeLocal send the same option
 * fields, one as multipart with the video, the other form-encoded with a path, and both leave the
 * reply in Resp. The caller then passes names from Resp to GetTransFile, which streams each result
 * to disk. Statuses from 300 up become irrecoverable errors, while transport and decoding failures
 * are passed on as ordinary ones. The target folder is process-wide state behind a mutex; the
 * server address is read from the configuration on each call.
 */
#include "apps/ready/lecture/trans_client.h"

#include <cctype>
#include <map>
#include <mutex>

#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/meta/jsonread.h"
#include "utils/log.h"
#include "utils/webpage.h"
#include "utils/jsonparse.h"

namespace lecture {

namespace jr = meta::jsonread;

namespace {

// Closes a response body when the call that read it returns, whatever the way out.
struct CloseAtEnd {
  // A reference to the caller's pointer, so the guard must be declared after it: locals are
  // destroyed in reverse order, and the body is then closed while it still exists.
  std::unique_ptr<utils::ReadCloser>& body;
  ~CloseAtEnd() {
    if (body) body->Close();
  }
};

std::mutex dirMu;
// Hands out the shared string itself, so callers must hold dirMu for as long as they use the
// reference.
std::string& DirRef() {
  static std::string dir;
  return dir;
}

std::string Base() { return config::CONFIGS.ZorvCloud.TransServer; }

// A result name that stays inside the working folder: the service's reply names the file we
// create, so a name with a path separator (or "." / "..") is refused before anything is sent.
bool SafeResultName(const std::string& name) {
  // These two contain no separator and would pass the search below. Names that merely contain
  // dots, such as "a..b.mp4", stay allowed.
  if (name == "." || name == "..") return false;
  // A NUL byte is refused as well, because file system calls end a path there: "a\0b" would open
  // "a".
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Parser exceptions become a Status here, so callers need no try block.
utils::Result<TResponse> DecodeTResponse(std::string_view body) {
  nlohmann::json j;
  try {
    j = utils::ParseJson(body);
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Error(e.what());
  }
  if (!j.is_object()) {
    return utils::Status::Errorf("json: cannot unmarshal {} into Go value of type lecture.TResponse", j.type_name());
  }
  TResponse r;
  // All seven fields are decoded before the loop starts, and the first failure in this order is
  // returned; the partly filled reply is then dropped.
  for (utils::Status st : {jr::Text(j, "filename_prefix", r.FilenamePrefix), jr::Text(j, "video_filename", r.VideoFilename),
                           jr::Text(j, "hls_filename", r.HlsFilename),
                           jr::Text(j, "screenshots_filename", r.ScreenshotsFilename),
                           jr::Bool(j, "with_hls_push", r.WithHlsPush), jr::Text(j, "sub_location", r.SubLocation),
                           jr::Bool(j, "hls_push_error", r.HlsPushError)}) {
    if (!st.ok()) return st;
  }
  return r;
}

void SetTransFileDir(std::string dir) {
  std::lock_guard<std::mutex> l(dirMu);
  DirRef() = std::move(dir);
}

// Returns a copy made under the lock, so a later SetTransFileDir cannot change it in the caller's
// hands.
std::string TransFileDir() {
  std::lock_guard<std::mutex> l(dirMu);
  return DirRef();
}

// "/work" and "/work/" both give "/work/r.mp4" for "r.mp4". With no folder set the bare name is
// returned, which is relative to the process's current directory.
std::string TransFilePath(const std::string& name) {
  std::string dir = TransFileDir();
  if (dir.empty()) return name;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

std::string FormEncode(const std::map<std::string, std::string>& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto esc = [](const std::string& s) {
    std::string o;
    // The bytes are taken as unsigned: a negative char would be undefined for isalnum and a wrong
    // index into hex. For example '/' is 0x2F, so 2 and 15 give "%2F". A literal '+' becomes "%2B"
    // and cannot be mistaken for a blank.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        o += static_cast<char>(ch);
      } else if (ch == ' ') {
        o += '+';
      } else {
        o += '%';
        o += hex[ch >> 4];
        o += hex[ch & 15];
      }
    }
    return o;
  };
  std::string out;
  for (const auto& [k, v] : fields) {  // std::map: keys ascending
    // Every pair adds at least "=", so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

// A flag that is off leaves out its companion value too, so an HLSTime without HLS is not sent.
// The type goes along even when empty.
std::map<std::string, std::string> TransClient::OptionFields() const {
  std::map<std::string, std::string> f;
  if (Video) f["video"] = "true";
  if (HLS) {
    f["hls"] = "true";
    f["hlsTime"] = std::to_string(HLSTime);
  }
  if (Screenshots) {
    f["screenshots"] = "true";
    f["shotTime"] = std::to_string(ShotTime);
  }
  if (Push) {
    f["push"] = "true";
    f["pushAddress"] = PushAddress;
  }
  f["type"] = Type;
  return f;
}

// Input is read from wherever it stands and is not rewound here, so a repeated call needs a fresh
// reader. Resp is replaced only on success; after a failure it still holds what it held before.
utils::Status TransClient::Transcode() {
  if (!Input) return utils::Status::Error("transcode: no input video");
  utils::WebPage wp;
  wp.Url = Base() + "/transcode";
  wp.Method = "POST";
  wp.Fields = OptionFields();
  wp.File = Input;
  wp.FieldName = "input";
  wp.FileName = "file";
  if (utils::Status st = wp.PostFile(); !st.ok()) return st;
  std::unique_ptr<utils::ReadCloser> body = std::move(wp.RespReader);
  const CloseAtEnd closer{body};
  // The status is judged before the body is read, so an error page is not taken for a malformed
  // reply and reported as an ordinary error.
  if (wp.StatusCode > 299) {
    utils::LogError("Request failed, status code:{},msg:{}", wp.StatusCode, wp.Status);
    return cons::ERR_IRRECOVERABLE();
  }
  std::string text;
  // The reply is read from the stream when PostFile left one, otherwise from the text in RespBody.
  if (body) {
    auto all = utils::ReadAll(*body);
    if (!all.ok()) return all.status();
    text = std::move(*all);
  } else {
    text = wp.RespBody;
  }
  auto r = DecodeTResponse(text);
  if (!r.ok()) return r.status();
  Resp = std::make_shared<TResponse>(std::move(*r));
  return utils::OkStatus();
}

// Sends only the path in Location, so Input is not used and may be null.
utils::Status TransClient::TranscodeLocal() {
  auto fields = OptionFields();
  fields["location"] = Location;
  utils::WebPage wp;
  wp.Url = Base() + "/transcode_local";
  wp.Method = "POST";
  wp.SetHeader("Content-Type", "application/x-www-form-urlencoded;charset=utf8");
  wp.Body = std::make_shared<utils::StringReader>(FormEncode(fields));
  if (utils::Status st = wp.DoRequest(); !st.ok()) return st;
  utils::LogInfo("{}", wp.Url);
  if (wp.StatusCode < 300) {
    auto r = DecodeTResponse(wp.RespBody);
    if (!r.ok()) return r.status();
    Resp = std::make_shared<TResponse>(std::move(*r));
    return utils::OkStatus();
  }
  utils::LogError("compress failed,transcoding server return code: {},msg:{}", wp.StatusCode, wp.RespBody);
  return cons::ERR_IRRECOVERABLE();
}

utils::Result<std::unique_ptr<utils::File>> TransClient::GetTransFile(const std::string& name) {
  // Checked before the request is built, so with Delete set the service is not asked to give up a
  // file that could not be stored here.
  if (!name.empty() && !SafeResultName(name)) {
    utils::LogError("get trans file refused, unsafe file name \"{}\"", name);
    return cons::ERR_IRRECOVERABLE();
  }
  std::map<std::string, std::string> q;
  if (Delete) q["delete"] = "true";
  q["name"] = name;
  utils::WebPage wp;
  wp.Url = Base() + "/get_trans_file?" + FormEncode(q);
  wp.Method = "POST";
  if (utils::Status st = wp.DoRequestFile(); !st.ok()) return st;
  std::unique_ptr<utils::ReadCloser> body = std::move(wp.RespReader);
  const CloseAtEnd closer{body};
  // Tested before the target is opened, so an error answer does not overwrite a file already
  // stored under that name.
  if (wp.StatusCode >= 300) {
    utils::LogError("get trans file failed,transcoding server return code: {}", wp.StatusCode);
    return cons::ERR_IRRECOVERABLE();
  }
  if (name.empty()) return utils::Status::Error("get trans file: empty file name");
  // Stands in for a missing body stream, so that an answer without one is written as an empty
  // file.
  utils::StringReader none("");
  utils::Reader& src = body ? static_cast<utils::Reader&>(*body) : static_cast<utils::Reader&>(none);
  // The copy finishes before `closer` runs, so the body is still open while it is being read.
  return utils::WriteFile(TransFilePath(name), src);
}

}  // namespace lecture
