// Bodies that the bridge's builders replace, one group each. Nothing here may remain.
#include <cstdlib>

#include "jni_adapter_handle.h"
#include "jni_frame.h"

namespace kelvane {

// ==== frame ====
void ResolveJniClasses(JNIEnv*) { abort(); }
// Because abort() does not return, bodies with a reference, pointer or string result need no
// return statement, and no made-up value can reach a caller.
const JniClasses& GetJniClasses() { abort(); }
JavaVM* GetJavaVm() { abort(); }
JniOperationContext::JniOperationContext() { abort(); }
JniOperationContext::JniOperationContext(const pbrpc::UserCredentials&) { abort(); }
// Empty, unlike the constructors: those abort, so no finished object exists for this to run on,
// but the definition is still needed to link.
JniOperationContext::~JniOperationContext() {}
pbrpc::UserCredentials* JniOperationContext::GenerateUserCredentials(CredentialsCache*) { abort(); }
std::string JniOperationContext::GetUsername(CredentialsCache*) { abort(); }
void JniOperationContext::GetSupplementaryGroupIds(std::vector<uint32_t>*) { abort(); }
OperationContext* JniOperationContext::Clone() { abort(); }
JniOperationScope::JniOperationScope(const char* name) : operation_name_(name) { abort(); }
JniOperationScope::~JniOperationScope() {}
// The mode is set to kRetryUndefined and the jint is ignored; the body aborts before anything
// could read it.
JniCallFrame::JniCallFrame(const char*, jint) : retry_mode_(kRetryUndefined) { abort(); }
JniCallFrame::~JniCallFrame() {}
// Both member initialisers of JniSynchronousCall ask this before they look at the handle, so
// constructing one stops here.
bool IsValidJavaRetryMode(jint) { abort(); }
HighlevelAdapter* AdapterOf(jlong) { abort(); }
std::string JByteArrayToString(JNIEnv*, jbyteArray) { abort(); }
std::optional<std::string> JByteArrayToPath(JNIEnv*, jbyteArray) { abort(); }
std::optional<std::string> JStringToString(JNIEnv*, jstring) { abort(); }
bool ParseFromJByteArray(JNIEnv*, jbyteArray, google::protobuf::Message*) { abort(); }
bool SetBufferLimit(JNIEnv*, jobject, int) { abort(); }
DirectBuffer GetDirectBuffer(JNIEnv*, jobject) { abort(); }
int WriteMessageToBuffer(JNIEnv*, jobject, const google::protobuf::Message&, const char*, int) {
  abort();
}
void ThrowJavaException(JNIEnv*, const std::string&) { abort(); }
void ThrowIllegalArgumentException(JNIEnv*, const std::string&) { abort(); }
void throwPosixErrorException(JNIEnv*, int, const std::string&) { abort(); }
void CallWithPosixErrorException(JNIEnv*, const std::function<void()>&) { abort(); }
// ==== end of frame ====

}  // namespace kelvane
