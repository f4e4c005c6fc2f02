/*
 * Turns the process configuration into engine settings and socket options, then creates the room
 * registry and mounts the sync routes with them.
 */
#include "apps/live/live.h"

#include "apps/live/syncmsg/syncmsg.h"
#include "config/config.h"

namespace live {

SettingsPtr SettingsFromConfig() {
  auto s = std::make_shared<SyncSettings>();
  // The other fields keep their SyncSettings defaults.
  s->holdTimeoutMs = config::CONFIGS.ZorvSyncObjectHoldTimeout;
  return s;
}

web::SocketOptions SocketOptionsFromConfig() {
  const auto& c = config::SOCKET_OPTIONS;
  web::SocketOptions o;
  o.logPrefix = std::string(c.LogPrefix);
  o.logLevel = c.LogLevel;
  o.skipLogging = c.SkipLogging;
  o.writeWait = std::chrono::seconds(c.WriteWaitSeconds);
  o.pongWait = std::chrono::seconds(c.PongWaitSeconds);
  o.pingPeriod = std::chrono::seconds(c.PingPeriodSeconds);
  o.maxMessageSize = static_cast<size_t>(c.MaxMessageSize);
  o.sendQueue = static_cast<size_t>(c.SendQueueSize);
  o.receiveQueue = static_cast<size_t>(c.ReceiveQueueSize);
  o.allowedOrigin = std::string(c.AllowedOrigin);
  return o;
}

utils::Status InitSyncFromConfig() {
  // Message ids come from a generator seeded here, at start, from the clock.
  syncmsg::SeedMsgIds(static_cast<uint64_t>(DefaultSettings()->Now()));
  // Does nothing once SyncMgr exists: a repeated call reseeds the ids but keeps the first registry
  // and its settings, and still returns OK.
  InitSync(SettingsFromConfig());
  return utils::OkStatus();
}

void LiveRouters(web::RouteGroup& g) {
  // Covers mounting without the start function, so the registry exists before the routes do.
  if (!SyncMgr) InitSync(SettingsFromConfig());
  MountSyncRoutes(g, SocketOptionsFromConfig());
}

}  // namespace live
