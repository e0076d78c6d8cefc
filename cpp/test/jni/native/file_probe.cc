// Natives of com.kelvane.testing.FileProbe: the file layer's state the file exports' tests
// look at. Only in the test variant of the library.
#include <jni.h>

#include "file/file_options.h"

// The file handles open in the process ("/files/current_file_handles").
extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_testing_FileProbe_openFileHandles(JNIEnv*,
                                                                                      jclass) {
  return kelvane::GetFileIoMetrics().current_file_handles.Get();
}
