package com.kelvane.bench;

import com.kelvane.client.JniAdapterBridge;
import com.kelvane.proto.JNI;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;

/**
 * The Java side of the bridge benchmark: loops the native program calls, so that every timed
 * call crosses from Java into the bridge as a service's call does. Each loop answers the
 * number of calls that failed.
 */
public final class BridgeBench {
  private BridgeBench() {}

  static final int S3_PROXY = 24;
  static final int O_RDONLY = 0;
  static final int O_RDWR = 2;
  static final int O_CREAT = 0x40;
  static final int O_EXCL = 0x80;

  /** The peer of the frame: same arguments as read, an empty body (registered by the bench). */
  static native int emptyRead(long adapter, int retryMode, long fileHandle, long offset,
      int length, ByteBuffer buffer);

  static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  public static long createAdapter(String registry) {
    return JniAdapterBridge.createAdapter(new String[] {registry}, new String[0], S3_PROXY,
        false, null);
  }

  public static boolean releaseAdapter(long adapter) {
    return JniAdapterBridge.releaseAdapter(adapter);
  }

  /** A new file opened read-write: its handle, or a negative errno. */
  public static long create(long adapter, byte[] credentials, String path) {
    return JniAdapterBridge.create(adapter, 0, credentials, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
  }

  /** An existing file opened read-only: its handle, or a negative errno. */
  public static long openForReading(long adapter, byte[] credentials, String path)
      throws Exception {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, credentials, bytes(path), O_RDONLY, result,
        false, false, null, false);
    if (size < 0) return size;
    result.limit(size);
    return JNI.OpenResponse.parseFrom(result).getFileHandle();
  }

  public static int close(long adapter, long file) {
    return JniAdapterBridge.close(adapter, 0, null, file);
  }

  public static int readLoop(long adapter, long file, ByteBuffer buffer, int calls) {
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
      if (JniAdapterBridge.read(adapter, 0, file, 0, 0, buffer) != 0) ++failures;
    }
    return failures;
  }

  public static int emptyLoop(long adapter, long file, ByteBuffer buffer, int calls) {
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
      if (emptyRead(adapter, 0, file, 0, 0, buffer) != 0) ++failures;
    }
    return failures;
  }

  /** `chunks` writes of the whole buffer from `offset` on. */
  public static int writeChunks(long adapter, long file, ByteBuffer buffer, long offset,
      int chunks) {
    int failures = 0;
    int size = buffer.capacity();
    for (int i = 0; i < chunks; ++i) {
      if (JniAdapterBridge.nativeWrite(adapter, 0, file, offset + (long) i * size, buffer, 0,
              size) != size) {
        ++failures;
      }
    }
    return failures;
  }

  /** `chunks` writes of the whole buffer from `offset` on, then one fsync. */
  public static int writeChunksAndSync(long adapter, long file, ByteBuffer buffer, long offset,
      int chunks) {
    int failures = writeChunks(adapter, file, buffer, offset, chunks);
    if (JniAdapterBridge.fsync(adapter, 0, file, false) != 0) ++failures;
    return failures;
  }

  /** `chunks` reads of the whole buffer from `offset` on. */
  public static int readChunks(long adapter, long file, ByteBuffer buffer, long offset,
      int chunks) {
    int failures = 0;
    int size = buffer.capacity();
    for (int i = 0; i < chunks; ++i) {
      if (JniAdapterBridge.read(adapter, 0, file, offset + (long) i * size, size, buffer)
          != size) {
        ++failures;
      }
    }
    return failures;
  }

  /** Files `prefix` + first .. + (first + count - 1): create, write `data`, close, getAttr. */
  public static int smallFiles(long adapter, byte[] credentials, String prefix, int first,
      int count, ByteBuffer data, ByteBuffer stat) {
    int failures = 0;
    int size = data.capacity();
    for (int i = first; i < first + count; ++i) {
      byte[] path = bytes(prefix + i);
      long file = JniAdapterBridge.create(adapter, 0, credentials, path, 0644,
          O_RDWR | O_CREAT | O_EXCL, 0, null);
      if (file < 0) {
        ++failures;
        continue;
      }
      if (JniAdapterBridge.nativeWrite(adapter, 0, file, 0, data, 0, size) != size) ++failures;
      if (JniAdapterBridge.close(adapter, 0, null, file) != 0) ++failures;
      if (JniAdapterBridge.getAttr(adapter, 0, credentials, path, false, false, false, stat)
          < 0) {
        ++failures;
      }
    }
    return failures;
  }

  /** Files `prefix` + first .. + (first + count - 1): create, write `data` and close. */
  public static int createWriteClose(long adapter, byte[] credentials, String prefix, int first,
      int count, ByteBuffer data) {
    int failures = 0;
    int size = data.capacity();
    for (int i = first; i < first + count; ++i) {
      long file = JniAdapterBridge.create(adapter, 0, credentials, bytes(prefix + i), 0644,
          O_RDWR | O_CREAT | O_EXCL, 0, null);
      if (file < 0) {
        ++failures;
        continue;
      }
      if (JniAdapterBridge.nativeWrite(adapter, 0, file, 0, data, 0, size) != size) ++failures;
      if (JniAdapterBridge.close(adapter, 0, null, file) != 0) ++failures;
    }
    return failures;
  }

  /**
   * Existing files `prefix` + first .. + (first + count - 1): open, read `buffer`'s capacity
   * from offset 0 and close; a file that reads back other than `expected` bytes fails.
   */
  public static int openReadClose(long adapter, byte[] credentials, String prefix, int first,
      int count, ByteBuffer buffer, int expected) throws Exception {
    int failures = 0;
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    for (int i = first; i < first + count; ++i) {
      result.clear();
      int size = JniAdapterBridge.open(adapter, 0, credentials, bytes(prefix + i), O_RDONLY,
          result, false, false, null, false);
      if (size < 0) {
        ++failures;
        continue;
      }
      result.limit(size);
      long file = JNI.OpenResponse.parseFrom(result).getFileHandle();
      if (JniAdapterBridge.read(adapter, 0, file, 0, buffer.capacity(), buffer) != expected) {
        ++failures;
      }
      if (JniAdapterBridge.close(adapter, 0, null, file) != 0) ++failures;
    }
    return failures;
  }

  /** Reads of the files smallFilesLocal made: open, read `size` bytes, close. */
  public static int readFilesLocal(String prefix, int first, int count, int size) {
    int failures = 0;
    ByteBuffer data = ByteBuffer.allocateDirect(size);
    for (int i = first; i < first + count; ++i) {
      try (SeekableByteChannel channel = Files.newByteChannel(Path.of(prefix + i),
               StandardOpenOption.READ)) {
        data.clear();
        if (channel.read(data) != size) ++failures;
      } catch (IOException e) {
        ++failures;
      }
    }
    return failures;
  }

  /** The same on a local directory through java.nio.file.Files. */
  public static int smallFilesLocal(String prefix, int first, int count, int size) {
    int failures = 0;
    ByteBuffer data = ByteBuffer.allocateDirect(size);
    for (int i = first; i < first + count; ++i) {
      Path path = Path.of(prefix + i);
      try {
        try (SeekableByteChannel channel = Files.newByteChannel(path,
                 StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
          data.clear();
          if (channel.write(data) != size) ++failures;
        }
        if (Files.readAttributes(path, BasicFileAttributes.class).size() != size) ++failures;
      } catch (IOException e) {
        ++failures;
      }
    }
    return failures;
  }
}
