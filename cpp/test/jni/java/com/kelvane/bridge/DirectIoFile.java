package com.kelvane.bridge;

import java.io.FileDescriptor;
import java.nio.ByteBuffer;

/**
 * Positioned file I/O of libkelvane.so on plain descriptors and direct buffers, without copies.
 * Results are the call's value, or the negated errno on failure; argument errors (a heap or
 * null buffer, a null path or array, a range outside a buffer's capacity or with its limit
 * below its position) are -22. Ranges are [position, limit) of the buffer. Loads nothing: the
 * caller loads the library first.
 */
public final class DirectIoFile {
  private DirectIoFile() {}

  /** open(2) with the caller's flags (O_DIRECT among them) and mode: the descriptor. */
  public static native int nativeOpen(String path, int flags, int mode);

  public static native int nativeClose(int fd);

  /** Allocated bytes (st_blocks × 512). */
  public static native long nativeGetAllocatedSize(int fd);

  /** {size, allocated bytes}, or {-errno, -errno}. */
  public static native long[] nativeGetSizes(int fd);

  public static native int nativeTruncate(int fd, long length);

  public static native long nativeStatSize(int fd);

  /** fsync with metadata, fdatasync without. */
  public static native int nativeSync(int fd, boolean withMetadata);

  /** Reads the range at fileOffset; fewer bytes only at the end of the file. */
  public static native long pread(int fd, ByteBuffer buffer, long position, long limit,
      long fileOffset);

  /** Writes the whole range at fileOffset; a write that makes no progress is -5 (EIO). */
  public static native long pwrite(int fd, ByteBuffer buffer, long position, long limit,
      long fileOffset);

  /** Reads into two ranges with vectored reads. */
  public static native long preadv(int fd, ByteBuffer buffer1, long position1, long limit1,
      ByteBuffer buffer2, long position2, long limit2, long fileOffset);

  /**
   * Writes [positions[i], limits[i]) of every buffers[i] one after another at fileOffset, up to
   * 1,024 ranges per system call. On failure, earlier ranges may have been written.
   */
  public static native long pwritev(int fd, long fileOffset, ByteBuffer[] buffers,
      int[] positions, int[] limits);

  /** A direct buffer of size bytes at the alignment, never freed; null on failure. */
  public static native ByteBuffer allocateDirectAligned(int size, int alignment);

  public static native int nativePosixFadvise(int fd, long offset, long length, int advice);

  /** posix_madvise of [offset, offset + length) of a direct buffer. */
  public static native int nativePosixMadvise(ByteBuffer buffer, long offset, long length,
      int advice);

  /** The descriptor number inside descriptor; -1 when it cannot be read. */
  public static native int getFileDescriptor(FileDescriptor descriptor);

  /** sync_file_range with WAIT_BEFORE | WRITE | WAIT_AFTER. */
  public static native int nativeSyncFileRangeAndWait(int fd, long offset, long nbytes);

  public static native int nativeSyncFileRangeWithFlags(int fd, long offset, long nbytes,
      int flags);

  public static native int nativeFallocate(int fd, long offset, long length, int mode);
}
