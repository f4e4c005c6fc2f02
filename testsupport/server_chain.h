// The middleware chain of the main server (request log, recovery, static files, gzip, renderer,
// recovery, headers), in the order start-up installs it, for route tests and load tools that
// must answer as the real server does. The request log goes nowhere.
#pragma once

#include <string>

#include "web/router.h"

namespace testsupport {

// `staticRoot` is the static-file folder (a folder that does not exist serves nothing).
void UseServerChain(web::Router& router, const std::string& staticRoot = "/nonexistent-static-folder");

}  // namespace testsupport
