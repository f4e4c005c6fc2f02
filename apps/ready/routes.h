// The route groups of package ready: "/ready" (lecture submissions, manual lecture sync) and
// "/storage" (the lecture library, lecture file downloads, pictures, user login).
#pragma once

#include <string>

#include "web/router.h"

namespace web {
class Context;
}

namespace ready {

// "/ready": POST "/go", GET "/sync/lecture".
void ReadyRouters(web::RouteGroup& g);
// "/storage": GET "/lecture/list", "/lecture/deleted", "/lecture/videoDownload",
// "/lecture/modelDownload", "/lecture/image", "/lecture/getImageByName"; POST "/user/login".
void StorageRouters(web::RouteGroup& g);

// Handlers (exposed for tests).
void WaitingForLecture(web::Context& c);
void SyncLectureService(web::Context& c);
void LectureListFileService(web::Context& c);
void LectureDeleteFileService(web::Context& c);
void LectureVideoDownloadFileService(web::Context& c);
void LectureModelDownloadFileService(web::Context& c);

// The token rule (utils::ValidAccessToken) applied to the form value "token".
bool CheckToken(web::Context& c);
// The host name of a "Host" header value without its port ("[::1]" keeps its brackets); false
// when it cannot be read: a port that is not a number, a path or user information.
bool HostName(const std::string& hostHeader, std::string& name);

}  // namespace ready
