// The route group "/mg": device routes (listing with the online probe, pairing, adding, the
// pairing check, shutdown, restart, deletion, the apps of one device, the server's own
// addresses) and application routes (catalogue upload, list and delete, install with its
// progress, update, start, stop, restart, uninstall, "config.ini" rewrite and check).
// Every answer is the envelope with HTTP status 200.
#pragma once

#include "web/router.h"

namespace management {

void ManageMentRouters(web::RouteGroup& g);

}  // namespace management
