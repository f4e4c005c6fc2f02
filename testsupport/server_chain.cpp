/*
 * Installs the middleware in a fixed order, Recovery twice, and gives the request log a callback
 * that drops each line.
 */
#include "testsupport/server_chain.h"

#include "web/middleware.h"

namespace testsupport {

void UseServerChain(web::Router& router, const std::string& staticRoot) {
  router.Use(web::RequestLog([](const std::string&) {}));
  router.Use(web::Recovery());
  router.Use(web::Static(staticRoot));
  router.Use(web::Gzip());
  router.Use(web::Renderer());
  router.Use(web::Recovery());
  router.Use(web::HeaderMiddleware());
}

}  // namespace testsupport
