// The process's one status-page registry for Java services: the client bridge registers each
// adapter's pages below it and the service bridge serves it to Java. Created empty on first
// use and never destroyed (Java threads may still ask for pages while the library unloads);
// it starts no HTTP server. Thread-safe, like StatusServer itself.
#pragma once

namespace kelvane {

class StatusServer;

StatusServer* GetGlobalStatusServer();

}  // namespace kelvane
