// The process-wide status pages of the Java class Bridge: a Java service fills the process's
// one status-page registry with the standard pages and two landing pages, then renders any
// page through its own HTTP front end (the library starts no HTTP server for it).
#include <jni.h>

#include <optional>
#include <string>

#include "bridge_buffer_pool.h"
#include "global_status_server.h"
#include "jni_frame.h"
#include "util/http_landing_page.h"
#include "util/status_server.h"
#include "util/system_metrics_updater.h"
#include "volume/client_implementation.h"

namespace kelvane {
namespace {

void SetupStatusServer() {
  StatusServer* server = GetGlobalStatusServer();
  RegisterProcessStatusPages(server);
  // Never destroyed: Java threads may ask for them while the library unloads.
  static HttpLandingPage* const visible_pages =
      new HttpLandingPage(server, "/", /*client_uuid=*/"", /*show_all=*/false);
  static HttpLandingPage* const all_pages =
      new HttpLandingPage(server, "/internal", /*client_uuid=*/"", /*show_all=*/true);
  server->RegisterIfNotAlreadyRegistered(visible_pages);
  server->RegisterIfNotAlreadyRegistered(all_pages);
  StartSystemMetricsUpdater();
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_Bridge_setupStatusServer(JNIEnv* env,
                                                                                   jclass) {
  using namespace kelvane;
  RunJniExport("setupStatusServer", [&] {
    // The RPC page keeps request buffers of the pool: made without one it would end the
    // process.
    if (!RunWhileBufferPoolActive(SetupStatusServer)) {
      ThrowIllegalStateException(
          env, "Buffer Pool not initialized: call initializeBufferPool before setupStatusServer");
    }
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_bridge_Bridge_getStatusPage(JNIEnv* env,
                                                                                  jclass,
                                                                                  jstring uri) {
  using namespace kelvane;
  return RunJniExport("getStatusPage", static_cast<jstring>(nullptr), [&]() -> jstring {
    if (uri == nullptr) {
      ThrowIllegalArgumentException(env, "uri is null");
      return nullptr;
    }
    std::optional<std::string> text = JStringToString(env, uri);
    if (!text) {
      ThrowIllegalArgumentException(env, "uri cannot be read");
      return nullptr;
    }
    std::string content_type;
    return NewJavaString(env, GetGlobalStatusServer()->HandleRequest(*text, &content_type));
  });
}
