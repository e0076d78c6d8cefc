// The natives of the Java class DirectIoFile: thin wrappers of the file system calls on plain
// descriptors owned by the Java caller and on the memory of direct ByteBuffers, so that Java
// services move file data without copies (O_DIRECT among the caller's open flags). Failures
// are negated errno values; every argument from Java is checked first (a heap buffer, a null
// array or path, a range outside a buffer's capacity are -22), so no call reaches memory that
// is not the buffer's. No state survives a call; any thread may call any method.
#include <fcntl.h>
#include <jni.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "java_byte_range.h"

namespace kelvane {
namespace {

constexpr jint kDirectIoInvalid = -EINVAL;
// Segments handed to one vectored write (the kernel's IOV_MAX).
constexpr jint kDirectIoMaxSegments = 1024;

// The memory of [position, limit) of a direct buffer; null when the buffer is null or on the
// Java heap, or the range is not inside its capacity.
char* DirectIoRange(JNIEnv* env, jobject buffer, jlong position, jlong limit) {
  // Once 0 <= position <= limit holds, comparing limit with the capacity bounds both ends. For a
  // capacity of 4096, [512, 4096) gives data + 512, and the empty range [4096, 4096) is accepted
  // with a pointer just past the end, which must not be read.
  if (position < 0 || limit < position) return nullptr;
  const DirectBufferMemory memory = GetDirectBufferMemory(env, buffer);
  if (memory.data == nullptr || limit > memory.capacity) return nullptr;
  return reinterpret_cast<char*>(memory.data) + position;
}

// Reads or writes the whole of `length` bytes at `offset`, continuing after short transfers.
// A read stops at the end of the file; a write that makes no progress is -EIO.
template <bool kWrite>
jlong DirectIoTransfer(jint fd, char* data, jlong length, jlong offset) {
  // Counts the bytes moved so far and shifts both the memory and the file offset. If 4096 of 10000
  // bytes move first, the next call asks for 5904 bytes at offset + 4096. A length of 0 makes no
  // system call and returns 0.
  jlong done = 0;
  while (done < length) {
    const ssize_t n = kWrite ? ::pwrite(fd, data + done, static_cast<size_t>(length - done),
                                        static_cast<off_t>(offset + done))
                             : ::pread(fd, data + done, static_cast<size_t>(length - done),
                                       static_cast<off_t>(offset + done));
    if (n < 0) {
      // Interrupted before any byte moved, so the same request is repeated with `done` unchanged.
      if (errno == EINTR) continue;
      // The error replaces the count: bytes moved by earlier rounds are not reported.
      return -errno;
    }
    if (n == 0) {
      // Retrying a write that moves nothing could loop forever.
      if (kWrite) return -EIO;
      break;
    }
    done += n;
  }
  return done;
}

// Moves the first segments of `segments` past `n` transferred bytes; returns the index of the
// first segment that still holds bytes.
int AdvanceDirectIoSegments(iovec* segments, int first, int count, size_t n) {
  // The test is >= so that segments used up exactly, and empty ones, are passed over. With lengths
  // 4096, 0 and 8192 and n = 5000, the first leaves n = 904, the empty one is skipped, and the
  // third starts 904 bytes later with 7288 left; the result is 2.
  while (first < count && n >= segments[first].iov_len) {
    n -= segments[first].iov_len;
    ++first;
  }
  // When every segment is used up, `first` equals `count` and there is no entry to adjust.
  if (first < count) {
    // Changes the caller's table in place, so its entries no longer describe the original ranges
    // afterwards.
    segments[first].iov_base = static_cast<char*>(segments[first].iov_base) + n;
    segments[first].iov_len -= n;
  }
  return first;
}

// Writes segments[0, count) whole at `offset`; their total is `total`. Returns total or -errno.
jlong WriteDirectIoSegments(jint fd, iovec* segments, int count, jlong total, jlong offset) {
  jlong done = 0;
  int first = 0;
  // Runs on bytes, not on segments, so a batch made up of empty ranges makes no system call.
  while (done < total) {
    const ssize_t n = ::pwritev(fd, segments + first, count - first,
                                static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    done += n;
    // The file offset grows with `done`, so the table must move by the same n; otherwise bytes
    // already written would be written again further on in the file.
    first = AdvanceDirectIoSegments(segments, first, count, static_cast<size_t>(n));
  }
  return done;
}

// The elements of a Java int array, released without copying back.
class DirectIoIntElements {
 public:
  // The JVM may fail to provide the elements; get() is then null with an exception pending, and
  // the user has to check for it before indexing.
  DirectIoIntElements(JNIEnv* env, jintArray array)
      : env_(env), array_(array), elements_(env->GetIntArrayElements(array, nullptr)) {}
  ~DirectIoIntElements() {
    if (elements_ != nullptr) env_->ReleaseIntArrayElements(array_, elements_, JNI_ABORT);
  }
  // A copy would release the same elements a second time.
  DirectIoIntElements(const DirectIoIntElements&) = delete;
  DirectIoIntElements& operator=(const DirectIoIntElements&) = delete;
  const jint* get() const { return elements_; }

 private:
  // A JNIEnv belongs to one thread, so the object must be destroyed on the thread that built it,
  // within the same native call.
  JNIEnv* env_;
  jintArray array_;
  jint* elements_;
};

// Writes the buffers back to back from file_offset, in batches that one vectored write can take:
// 1500 buffers go out as 1024 and then 476. Ranges are checked as each batch is built, so an
// invalid range in the second batch is refused after the first has been written.
jlong PwritevDirectIo(JNIEnv* env, jint fd, jlong file_offset, jobjectArray buffers,
                      jintArray positions, jintArray limits) {
  if (buffers == nullptr || positions == nullptr || limits == nullptr) return kDirectIoInvalid;
  const jsize count = env->GetArrayLength(buffers);
  // Longer position and limit arrays are accepted; their extra entries are ignored. Shorter ones
  // would be read past their end.
  if (env->GetArrayLength(positions) < count || env->GetArrayLength(limits) < count) {
    return kDirectIoInvalid;
  }
  if (count <= 0) return 0;
  DirectIoIntElements starts(env, positions);
  DirectIoIntElements ends(env, limits);
  if (starts.get() == nullptr || ends.get() == nullptr) {
    // Failures are reported as codes here, so the JVM's pending exception is dropped in favour of
    // -ENOMEM.
    env->ExceptionClear();
    return -ENOMEM;
  }
  // One table serves all batches, no larger than needed: 3 buffers get 3 entries. If its
  // allocation throws, the two element holders above still release their arrays on the way out to
  // the exported method's catch.
  const int table_size = std::min<jsize>(count, kDirectIoMaxSegments);
  std::unique_ptr<iovec[]> segments(new iovec[table_size]);
  jlong written = 0;
  jlong offset = file_offset;
  for (jsize batch_start = 0; batch_start < count; batch_start += table_size) {
    const int batch = std::min<jsize>(table_size, count - batch_start);
    jlong batch_total = 0;
    for (int k = 0; k < batch; ++k) {
      const jsize i = batch_start + k;
      // Each element yields a new local reference, deleted below within the same round; otherwise
      // a long array would pile up references until the native returns. A null element is refused
      // by DirectIoRange.
      jobject buffer = env->GetObjectArrayElement(buffers, i);
      char* data = DirectIoRange(env, buffer, starts.get()[i], ends.get()[i]);
      // The memory stays where it is: the caller's array keeps the buffer alive.
      if (buffer != nullptr) env->DeleteLocalRef(buffer);
      if (data == nullptr) return kDirectIoInvalid;
      // Cannot be negative, since DirectIoRange has refused any limit below its position.
      const size_t length = static_cast<size_t>(ends.get()[i] - starts.get()[i]);
      segments[k] = iovec{data, length};
      batch_total += static_cast<jlong>(length);
    }
    // A result that is not negative equals batch_total, so the next batch starts exactly where
    // this one ended in the file.
    const jlong result = WriteDirectIoSegments(fd, segments.get(), batch, batch_total, offset);
    if (result < 0) return result;
    offset += result;
    written += result;
  }
  return written;
}

// Fills the first range and then the second from consecutive file bytes. Both are checked before
// reading, so a bad second range leaves the first buffer untouched.
jlong PreadvDirectIo(JNIEnv* env, jint fd, jobject buffer1, jlong position1, jlong limit1,
                     jobject buffer2, jlong position2, jlong limit2, jlong file_offset) {
  char* first = DirectIoRange(env, buffer1, position1, limit1);
  if (first == nullptr) return kDirectIoInvalid;
  char* second = DirectIoRange(env, buffer2, position2, limit2);
  if (second == nullptr) return kDirectIoInvalid;
  iovec segments[2] = {{first, static_cast<size_t>(limit1 - position1)},
                       {second, static_cast<size_t>(limit2 - position2)}};
  const jlong total = (limit1 - position1) + (limit2 - position2);
  jlong done = 0;
  int start = 0;
  // With ranges of 100 and 4096 bytes and a first read of 150, `start` becomes 1 and the second
  // segment resumes 50 bytes in with 4046 left. While bytes remain, `start` is below 2, so the
  // segment count passed on is at least 1.
  while (done < total) {
    const ssize_t n =
        ::preadv(fd, segments + start, 2 - start, static_cast<off_t>(file_offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // End of file: the shorter count is returned, which may end inside either range.
    if (n == 0) break;
    done += n;
    start = AdvanceDirectIoSegments(segments, start, 2, static_cast<size_t>(n));
  }
  return done;
}

// On failure the struct holds nothing usable, so callers test the result before reading it and
// hand the negative value on in place of a size.
jint StatDirectIo(jint fd, struct stat* st) { return ::fstat(fd, st) == 0 ? 0 : -errno; }

}  // namespace
}  // namespace kelvane

using kelvane::kDirectIoInvalid;

extern "C" {

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeOpen(JNIEnv* env, jclass,
                                                                       jstring path, jint flags,
                                                                       jint mode) {
  if (path == nullptr) return kDirectIoInvalid;
  const char* text = env->GetStringUTFChars(path, nullptr);
  if (text == nullptr) {
    // Drops the pending OutOfMemoryError, as the failure is reported by the return value.
    env->ExceptionClear();
    return -ENOMEM;
  }
  int fd;
  do {
    fd = ::open(text, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // Saved before the string is released, because that call may overwrite errno. The value has
  // meaning only when fd is negative.
  const int error = errno;
  env->ReleaseStringUTFChars(path, text);
  return fd >= 0 ? fd : -error;
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeClose(JNIEnv*, jclass,
                                                                        jint fd) {
  int result;
  do {
    result = ::close(fd);
  } while (result < 0 && errno == EINTR);
  return result == 0 ? 0 : -errno;
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeGetAllocatedSize(JNIEnv*,
                                                                                    jclass,
                                                                                    jint fd) {
  struct stat st;
  const jint result = kelvane::StatDirectIo(fd, &st);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes. A sparse file can therefore report less here than its length.
  return result < 0 ? result : static_cast<jlong>(st.st_blocks) * 512;
}

JNIEXPORT jlongArray JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeGetSizes(JNIEnv* env,
                                                                                 jclass,
                                                                                 jint fd) {
  struct stat st;
  const jint result = kelvane::StatDirectIo(fd, &st);
  // Slot 0 is the length and slot 1 the allocated bytes, both from one fstat so that they belong
  // together. On failure both slots hold the same negated errno.
  const jlong sizes[2] = {result < 0 ? result : static_cast<jlong>(st.st_size),
                          result < 0 ? result : static_cast<jlong>(st.st_blocks) * 512};
  jlongArray array = env->NewLongArray(2);
  if (array != nullptr) env->SetLongArrayRegion(array, 0, 2, sizes);
  return array;
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeTruncate(JNIEnv*, jclass,
                                                                           jint fd,
                                                                           jlong length) {
  int result;
  do {
    // A length beyond the current end extends the file, and the added part reads as zeros.
    result = ::ftruncate(fd, static_cast<off_t>(length));
  } while (result < 0 && errno == EINTR);
  return result == 0 ? 0 : -errno;
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeStatSize(JNIEnv*, jclass,
                                                                            jint fd) {
  struct stat st;
  const jint result = kelvane::StatDirectIo(fd, &st);
  return result < 0 ? result : static_cast<jlong>(st.st_size);
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeSync(JNIEnv*, jclass, jint fd,
                                                                       jboolean with_metadata) {
  // fdatasync leaves out metadata that reading the data back does not need, such as the
  // modification time; a changed file length is still flushed.
  const int result = with_metadata ? ::fsync(fd) : ::fdatasync(fd);
  return result == 0 ? 0 : -errno;
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_pread(JNIEnv* env, jclass, jint fd,
                                                                   jobject buffer,
                                                                   jlong position, jlong limit,
                                                                   jlong file_offset) {
  // The range comes from the arguments alone; the ByteBuffer's own position and limit are neither
  // consulted nor moved. At the end of the file the result is less than limit - position.
  char* data = kelvane::DirectIoRange(env, buffer, position, limit);
  if (data == nullptr) return kDirectIoInvalid;
  return kelvane::DirectIoTransfer<false>(fd, data, limit - position, file_offset);
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_pwrite(JNIEnv* env, jclass, jint fd,
                                                                    jobject buffer,
                                                                    jlong position, jlong limit,
                                                                    jlong file_offset) {
  // A result that is not negative is always the full limit - position, as short writes are
  // continued.
  char* data = kelvane::DirectIoRange(env, buffer, position, limit);
  if (data == nullptr) return kDirectIoInvalid;
  return kelvane::DirectIoTransfer<true>(fd, data, limit - position, file_offset);
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_preadv(
    JNIEnv* env, jclass, jint fd, jobject buffer1, jlong position1, jlong limit1,
    jobject buffer2, jlong position2, jlong limit2, jlong file_offset) {
  return kelvane::PreadvDirectIo(env, fd, buffer1, position1, limit1, buffer2, position2, limit2,
                                 file_offset);
}

JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_DirectIoFile_pwritev(JNIEnv* env, jclass,
                                                                     jint fd, jlong file_offset,
                                                                     jobjectArray buffers,
                                                                     jintArray positions,
                                                                     jintArray limits) {
  // The segment table is allocated with new, and a C++ exception must not cross into the JVM.
  try {
    return kelvane::PwritevDirectIo(env, fd, file_offset, buffers, positions, limits);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

JNIEXPORT jobject JNICALL Java_com_kelvane_bridge_DirectIoFile_allocateDirectAligned(
    JNIEnv* env, jclass, jint size, jint alignment) {
  // posix_memalign's own rule, checked first so that no allocator sees a bad request.
  const auto align = static_cast<size_t>(alignment);
  // The sign is tested on the jint, as a negative value would turn into a huge size_t. A power of
  // two has no bit in common with itself minus one: 4096 passes, while 24 fails because 24 & 23 is
  // 16. With 8-byte pointers, 4 is refused as not being a multiple of 8.
  if (size < 0 || alignment <= 0 || (align & (align - 1)) != 0 || align % sizeof(void*) != 0) {
    return nullptr;
  }
  void* memory = nullptr;
  if (::posix_memalign(&memory, align, static_cast<size_t>(size)) != 0) {
    return nullptr;
  }
  // Lives as long as the process: Java cannot tell us when the buffer is gone.
  jobject buffer = env->NewDirectByteBuffer(memory, size);
  // No buffer refers to the memory, so it is freed here, and the caller sees a plain null without
  // an exception.
  if (buffer == nullptr) {
    std::free(memory);
    env->ExceptionClear();
  }
  return buffer;
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativePosixFadvise(JNIEnv*, jclass,
                                                                               jint fd,
                                                                               jlong offset,
                                                                               jlong length,
                                                                               jint advice) {
  // posix_fadvise returns the error number itself and does not set errno, so the result is negated
  // directly; 0 stays 0.
  return -::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativePosixMadvise(
    JNIEnv* env, jclass, jobject buffer, jlong offset, jlong length, jint advice) {
  // Keeps offset + length below from overflowing: offset INT64_MAX with length 1 is refused. The
  // length is tested first because a negative one would overflow the subtraction. A negative
  // offset is left to DirectIoRange.
  if (length < 0 || offset > INT64_MAX - length) return kDirectIoInvalid;
  char* data = kelvane::DirectIoRange(env, buffer, offset, offset + length);
  if (data == nullptr) return kDirectIoInvalid;
  return -::posix_madvise(data, static_cast<size_t>(length), advice);
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_getFileDescriptor(JNIEnv* env, jclass,
                                                                              jobject descriptor) {
  // Here -1 stands for failure, not a negated errno. If a lookup below fails, its Java exception
  // also stays pending.
  if (descriptor == nullptr) return -1;
  jclass descriptor_class = env->FindClass("java/io/FileDescriptor");
  if (descriptor_class == nullptr) return -1;
  jfieldID fd_field = env->GetFieldID(descriptor_class, "fd", "I");
  // The field ID remains valid without this local reference, as it lasts as long as the class is
  // loaded.
  env->DeleteLocalRef(descriptor_class);
  if (fd_field == nullptr) return -1;
  return env->GetIntField(descriptor, fd_field);
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeSyncFileRangeAndWait(
    JNIEnv*, jclass, jint fd, jlong offset, jlong nbytes) {
  // The three flags together wait for writes already under way, start writing the range's dirty
  // pages and wait for those. File metadata and the disk's own cache are not flushed, so this does
  // not replace nativeSync. An nbytes of 0 means up to the end of the file.
  const int result = ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(nbytes),
                                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                           SYNC_FILE_RANGE_WAIT_AFTER);
  return result == 0 ? 0 : -errno;
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeSyncFileRangeWithFlags(
    JNIEnv*, jclass, jint fd, jlong offset, jlong nbytes, jint flags) {
  // The flags decide whether the call waits at all; with 0 it does nothing.
  const int result = ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(nbytes),
                                       static_cast<unsigned int>(flags));
  return result == 0 ? 0 : -errno;
}

JNIEXPORT jint JNICALL Java_com_kelvane_bridge_DirectIoFile_nativeFallocate(JNIEnv*, jclass,
                                                                            jint fd, jlong offset,
                                                                            jlong length,
                                                                            jint mode) {
  // The system call takes the mode before the offset, unlike the Java signature. Mode 0 allocates
  // the range and extends the file when the range ends beyond it.
  const int result =
      ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
  return result == 0 ? 0 : -errno;
}

}  // extern "C"
