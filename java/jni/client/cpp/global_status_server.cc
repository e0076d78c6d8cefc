/*
 * Builds the registry through a function-local static, so concurrent first calls share one.
 */
#include "global_status_server.h"

#include "util/status_server.h"

namespace kelvane {

StatusServer* GetGlobalStatusServer() {
  static StatusServer* const server = new StatusServer();
  return server;
}

}  // namespace kelvane
