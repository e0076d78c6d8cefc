// Natives of com.kelvane.testing.DirectIoProbe, and the write calls they steer: the test
// variant of the library defines pwrite and pwritev itself (they bind inside the library), so
// a test can make the writes of one descriptor report 0 bytes, as no local file system does.
#include <dlfcn.h>
#include <jni.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

namespace {

std::atomic<int> zero_write_descriptor{-1};

template <typename Function>
Function NextDefinitionOf(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  static const auto next = NextDefinitionOf<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (fd == zero_write_descriptor.load() && length > 0) return 0;
  return next(fd, data, length, offset);
}

extern "C" ssize_t pwritev(int fd, const iovec* segments, int count, off_t offset) {
  static const auto next = NextDefinitionOf<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
  if (fd == zero_write_descriptor.load()) return 0;
  return next(fd, segments, count, offset);
}

// Writes on fd report 0 bytes from now on; -1 ends that.
extern "C" JNIEXPORT void JNICALL Java_com_kelvane_testing_DirectIoProbe_reportZeroWrites(JNIEnv*,
                                                                                      jclass,
                                                                                      jint fd) {
  zero_write_descriptor.store(fd);
}
