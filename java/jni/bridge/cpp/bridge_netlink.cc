// The TCP statistics of the Java class Bridge: a Java service asks the process-wide
// `NetlinkService` for one refresh and receives every established connection, then an end
// mark, as calls on a handler object of its own. The exports only hand the request over; the
// upcalls run later on the service's receiving thread, which attaches to the JVM for the
// refresh and detaches after the end mark.
#include <jni.h>

#include <memory>
#include <string>

#include "net/netlink_service.h"
#include "net/tcp_statistics.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr char kNetlinkItemMethod[] = "handleNetlinkStatistics";
constexpr char kNetlinkItemSignature[] = "(Ljava/lang/String;IIJJJJ)V";
constexpr char kNetlinkEndMethod[] = "endOfNetlinkStatistics";
constexpr char kNetlinkEndSignature[] = "()V";

// Created by the first request that finds both handler methods. Never destroyed: a refresh may
// still be ending on a pool thread while the process exits.
rpc::NetlinkService& ProcessNetlinkService() {
  static rpc::NetlinkService* service = new rpc::NetlinkService();
  return *service;
}

// One refresh's link to its Java handler. Items and the end mark run one after another on one
// pool thread, so the fields after `end_method` need no lock. The global reference is deleted
// by the end mark, or by the export when the service declines the request.
struct NetlinkHandlerRequest {
  JavaVM* vm = nullptr;
  jobject handler = nullptr;  // global reference
  jmethodID item_method = nullptr;
  jmethodID end_method = nullptr;
  bool attached_here = false;      // this refresh attached the thread, so it detaches it
  bool exception_logged = false;   // one log line per refresh for a throwing handler
};

// The receiving thread's JNI environment; attaches the thread unless it is attached already.
JNIEnv* AttachForNetlinkUpcall(NetlinkHandlerRequest& request) {
  JNIEnv* env = nullptr;
  if (request.vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
  const jint result = request.vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  KCHECK(result == JNI_OK);
  request.attached_here = true;
  return env;
}

// Logs and clears what the handler threw, so the next JNI call runs without a pending
// exception and the refresh goes on.
void ClearNetlinkHandlerException(JNIEnv* env, NetlinkHandlerRequest& request,
                                  const char* method) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return;
  env->ExceptionClear();
  if (!request.exception_logged) {
    request.exception_logged = true;
    std::string text = "(no description)";
    jclass thrown_class = env->GetObjectClass(thrown);
    jmethodID to_string = env->GetMethodID(thrown_class, "toString", "()Ljava/lang/String;");
    if (to_string != nullptr) {
      auto description = static_cast<jstring>(env->CallObjectMethod(thrown, to_string));
      if (!env->ExceptionCheck() && description != nullptr) {
        if (const char* chars = env->GetStringUTFChars(description, nullptr)) {
          text = chars;
          env->ReleaseStringUTFChars(description, chars);
        }
      }
      if (description != nullptr) env->DeleteLocalRef(description);
    }
    env->ExceptionClear();
    env->DeleteLocalRef(thrown_class);
    KLOG_WARNING << "The TCP statistics handler's " << method << " threw " << text
                 << "; later exceptions of this refresh are cleared without a log line";
  }
  env->DeleteLocalRef(thrown);
}

void CallNetlinkItemCallback(NetlinkHandlerRequest& request, const rpc::NetlinkTargetKey& key,
                             const rpc::NetlinkTargetData& data) {
  JNIEnv* env = AttachForNetlinkUpcall(request);
  jstring address = env->NewStringUTF(key.first.c_str());
  if (address == nullptr) {
    // Out of Java memory: this item is lost, the refresh goes on.
    ClearNetlinkHandlerException(env, request, kNetlinkItemMethod);
    return;
  }
  env->CallVoidMethod(request.handler, request.item_method, address,
                      static_cast<jint>(key.second), static_cast<jint>(data.retransmits),
                      static_cast<jlong>(data.total_retransmits), static_cast<jlong>(data.rto_us),
                      static_cast<jlong>(data.rtt_us), static_cast<jlong>(data.delivery_rate));
  // The thread stays attached for thousands of items: no local reference may pile up.
  env->DeleteLocalRef(address);
  ClearNetlinkHandlerException(env, request, kNetlinkItemMethod);
}

void CallNetlinkEndCallbackAndRelease(NetlinkHandlerRequest& request) {
  JNIEnv* env = AttachForNetlinkUpcall(request);
  env->CallVoidMethod(request.handler, request.end_method);
  ClearNetlinkHandlerException(env, request, kNetlinkEndMethod);
  env->DeleteGlobalRef(request.handler);
  request.handler = nullptr;
  if (request.attached_here) {
    request.attached_here = false;
    const jint result = request.vm->DetachCurrentThread();
    KCHECK(result == JNI_OK);
  }
}

// Starts one refresh for `handler`; false, with nothing started and no exception left, when
// the handler is null or lacks one of the two methods.
jboolean TriggerNetlinkStatistics(JNIEnv* env, jobject handler, bool only_retransmitting,
                                  const char* export_name) {
  if (handler == nullptr) {
    KLOG_WARNING << export_name << ": the handler is null";
    return JNI_FALSE;
  }
  auto request = std::make_shared<NetlinkHandlerRequest>();
  if (env->GetJavaVM(&request->vm) != JNI_OK) return JNI_FALSE;
  jclass handler_class = env->GetObjectClass(handler);
  request->item_method = env->GetMethodID(handler_class, kNetlinkItemMethod, kNetlinkItemSignature);
  if (request->item_method != nullptr) {
    request->end_method = env->GetMethodID(handler_class, kNetlinkEndMethod, kNetlinkEndSignature);
  }
  env->DeleteLocalRef(handler_class);
  if (request->end_method == nullptr) {
    // The boolean is the answer; the lookup's NoSuchMethodError would hide it from the caller.
    env->ExceptionClear();
    KLOG_WARNING << export_name << ": the handler lacks " << kNetlinkItemMethod
                 << kNetlinkItemSignature << " or " << kNetlinkEndMethod << kNetlinkEndSignature;
    return JNI_FALSE;
  }
  request->handler = env->NewGlobalRef(handler);
  if (request->handler == nullptr) {
    env->ExceptionClear();
    return JNI_FALSE;
  }

  rpc::NetlinkItemCallback item;
  if (only_retransmitting) {
    item = [request](const rpc::NetlinkTargetKey& key, const rpc::NetlinkTargetData& data) {
      if (data.retransmits != 0) CallNetlinkItemCallback(*request, key, data);
    };
  } else {
    item = [request](const rpc::NetlinkTargetKey& key, const rpc::NetlinkTargetData& data) {
      CallNetlinkItemCallback(*request, key, data);
    };
  }
  rpc::NetlinkEndCallback end = [request] { CallNetlinkEndCallbackAndRelease(*request); };
  if (!ProcessNetlinkService().TriggerRefresh(std::move(item), std::move(end), false)) {
    // Declined while another refresh runs: neither callback will release the handler.
    env->DeleteGlobalRef(request->handler);
    request->handler = nullptr;
  }
  return JNI_TRUE;
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT jboolean JNICALL
Java_com_kelvane_bridge_Bridge_triggerNetlinkStatistics(JNIEnv* env, jclass, jobject handler) {
  try {
    return kelvane::TriggerNetlinkStatistics(env, handler, false, "triggerNetlinkStatistics");
  } catch (const std::exception& e) {
    KLOG_ERROR << "triggerNetlinkStatistics: unexpected exception: " << e.what();
  }
  return JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_kelvane_bridge_Bridge_triggerNetlinkStatisticsOnlyRetransmit(
    JNIEnv* env, jclass, jobject handler) {
  try {
    return kelvane::TriggerNetlinkStatistics(env, handler, true,
                                             "triggerNetlinkStatisticsOnlyRetransmit");
  } catch (const std::exception& e) {
    KLOG_ERROR << "triggerNetlinkStatisticsOnlyRetransmit: unexpected exception: " << e.what();
  }
  return JNI_FALSE;
}
