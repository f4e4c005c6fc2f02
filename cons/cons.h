// The JSON envelope in which the main server answers its API calls ({"code","msg","data"},
// always HTTP 200), the status-code table, the cloud endpoint paths `API` and the lecture
// upload error ERR_IRRECOVERABLE. The tables are constant data: complete before any code runs
// and only read afterwards, from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json.h"
#include "utils/status.h"
#include "web/context.h"

namespace cons {

// ---- Status codes ----
inline constexpr int STATUS_OK = 10200;
inline constexpr int STATUS_BAD_REQUEST = 10400;
inline constexpr int STATUS_UNAUTHORIZED = 10401;
inline constexpr int STATUS_INVALID_AUTH = 10402;
inline constexpr int STATUS_FORBIDDEN = 10403;
inline constexpr int STATUS_NOT_FOUND = 10404;
inline constexpr int STATUS_INTERNAL_ERROR = 10500;
inline constexpr int STATUS_UNAVAILABLE = 10503;
inline constexpr int STATUS_TIMEOUT = 10504;
inline constexpr int STATUS_TOO_FREQUENT = 10505;
inline constexpr int STATUS_CONFLICT = 10506;
inline constexpr int STATUS_UNKNOWN_ERROR = 10600;
inline constexpr int STATUS_NETWORK_ERROR = 10601;
inline constexpr int STATUS_COOKIE_EXPIRED = 10700;
inline constexpr int STATUS_RUNTIME_ERROR = 10800;
inline constexpr int STATUS_CACHE_GET_FAILED = 20404;
inline constexpr int STATUS_CACHE_SET_FAILED = 20405;
inline constexpr int STATUS_MISSING_BLOCKS = 20502;
inline constexpr int STATUS_DB_READ_FAILED = 60404;
inline constexpr int STATUS_DB_WRITE_FAILED = 60405;
inline constexpr int STATUS_DB_UPDATE_FAILED = 60406;
inline constexpr int STATUS_SCENE_ALREADY_INITIALIZED = 80201;
inline constexpr int STATUS_SCENE_NOT_INITIALIZED = 80202;
inline constexpr int STATUS_ROOM_NOT_INITIALIZED = 80203;
inline constexpr int STATUS_PHONE_INVALID = 90400;
inline constexpr int STATUS_PHONE_REGISTERED = 90401;
inline constexpr int STATUS_PASSWORD_FORMAT = 90402;
inline constexpr int STATUS_VERIFY_CODE_INCORRECT = 90403;
inline constexpr int STATUS_USER_NOT_EXIST = 90405;

struct StatusEntry {
  int code;
  std::string_view text;  // UTF-8, sent as it stands
};

// Code -> text, ascending by code.
inline constexpr std::array<StatusEntry, 29> statusText{{
    {STATUS_OK, "成功"},
    {STATUS_BAD_REQUEST, "请求错误"},
    {STATUS_UNAUTHORIZED, "未授权的访问"},
    {STATUS_INVALID_AUTH, "无效的授权"},
    {STATUS_FORBIDDEN, "权限错误"},
    {STATUS_NOT_FOUND, "未找到"},
    {STATUS_INTERNAL_ERROR, "服务内部错误"},
    {STATUS_UNAVAILABLE, "服务不可用"},
    {STATUS_TIMEOUT, "处理超时"},
    {STATUS_TOO_FREQUENT, "请求过于频繁,请稍后重试"},
    {STATUS_CONFLICT, "资源冲突"},
    {STATUS_UNKNOWN_ERROR, "未知错误"},
    {STATUS_NETWORK_ERROR, "网络错误"},
    {STATUS_COOKIE_EXPIRED, "Cookie失效"},
    {STATUS_RUNTIME_ERROR, "运行时错误"},
    {STATUS_CACHE_GET_FAILED, "Failed to get cache record"},
    {STATUS_CACHE_SET_FAILED, "Failed to set cache record"},
    {STATUS_MISSING_BLOCKS, "Missing Blocks"},
    {STATUS_DB_READ_FAILED, "数据库读取失败"},
    {STATUS_DB_WRITE_FAILED, "数据库写入失败"},
    {STATUS_DB_UPDATE_FAILED, "数据库更新失败"},
    {STATUS_SCENE_ALREADY_INITIALIZED, "场景已经初始化"},
    {STATUS_SCENE_NOT_INITIALIZED, "场景未初始化"},
    {STATUS_ROOM_NOT_INITIALIZED, "房间未初始化"},
    {STATUS_PHONE_INVALID, "手机号不合法"},
    {STATUS_PHONE_REGISTERED, "该手机号已注册"},
    {STATUS_PASSWORD_FORMAT, "密码格式不正确"},
    {STATUS_VERIFY_CODE_INCORRECT, "验证码不正确"},
    {STATUS_USER_NOT_EXIST, "用户不存在"},
}};

// The text of `code`; "" for a code that is not in the table.
std::string_view StatusText(int code);

// ---- Cloud endpoint paths, appended to a base address of the zorvCloud section ----
struct APIs {
  std::string_view FILE_META_COMMIT = "/meta/file/commit";         // meta_server
  std::string_view BLOCK_UPLOAD = "/blockServer/upload";           // block_server
  std::string_view BLOCK_DOWNLOAD = "/blockServer/block";          // block_server
  std::string_view BLOCK_CHECK = "/blockServer/check";             // block_server
  std::string_view LIVE_UPLOAD_ARCHIVE = "/live/upload/archive";   // meta_server
  std::string_view JOURNAL_FILE_META_SYNC = "/sync/filemeta";      // meta_server
  std::string_view JOURNAL_DETAIL_SYNC = "/sync/journaldetail";    // meta_server
  std::string_view JOURNAL_COMMIT = "/journal/commit";             // meta_server
  std::string_view JOURNAL_FILE_SYNC = "/sync/journal";            // meta_server
  std::string_view META_FILEBLOCKS = "/meta/fileBlocks";           // meta_server
  std::string_view JOURNAL_TAG_SYNC = "/sync/tag";                 // meta_server
  std::string_view USER_SYNC = "/sync/user";                       // auth_server
};
inline constexpr APIs API{};

// ---- Lecture upload ----
inline constexpr std::string_view kIrrecoverableText = "fatal lecture upload error.";
// The error a lecture-upload step returns for a failure that must not be retried; known by
// its identity (IsIrrecoverable), not by its words.
const utils::Status& ERR_IRRECOVERABLE();
bool IsIrrecoverable(const utils::Status& st);

// Load-time set-up of this package (the error value; the tables are constants).
void InitCons();

// ---- The envelope ----
// Also the record in which the cloud answers its calls (ParseResponse).
struct Response {
  int Code = 0;
  std::string Message;
  nlohmann::json Data;  // null when there is none

  template <class F>
  void JsonFields(F& f) const {
    f("code", Code);
    f("msg", Message);
    f("data", Data);
  }
};

// Reads an envelope; keys match without regard to case, absent keys stay zero/null.
utils::Result<Response> ParseResponse(std::string_view body);

namespace detail {
template <class T>
struct Envelope {
  int Code;
  std::string_view Message;
  const T& Data;
  template <class F>
  void JsonFields(F& f) const {
    f("code", Code);
    f("msg", Message);
    f("data", Data);
  }
};
void WriteEnvelopeText(web::Context& res, const std::string& body);
}  // namespace detail

// The envelope text: indented by four spaces, null kept, "<", ">", "&" as themselves, no
// newline at the end.
template <class T>
std::string EncodeEnvelope(int code, std::string_view msg, const T& data) {
  return utils::JsonEncode(detail::Envelope<T>{code, msg, data}, /*prettyPrint=*/true,
                           /*printNull=*/true, /*safePrint=*/true);
}
std::string EncodeEnvelope(int code, std::string_view msg);  // data null

// The writers set "Content-Type: application/json; charset=utf-8", send status 200 whatever
// the code, and write the envelope. They do not end the handler: return right after.
template <class T>
void WriteJsonRawData(web::Context& res, int code, std::string_view msg, const T& data) {
  detail::WriteEnvelopeText(res, EncodeEnvelope(code, msg, data));
}
template <class T>
void WriteJsonData(web::Context& res, int code, const T& data) {
  WriteJsonRawData(res, code, StatusText(code), data);
}
void WriteJson(web::Context& res, int code);

}  // namespace cons
