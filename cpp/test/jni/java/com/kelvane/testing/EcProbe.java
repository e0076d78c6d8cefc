package com.kelvane.testing;

import com.kelvane.client.JniCallback;
import java.nio.ByteBuffer;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * What the maintenance tests need besides the bridge's exports: files written and opened
 * through an adapter, the metadata service's open answer as a Java service receives it, and a
 * callback that keeps what it was answered.
 */
public final class EcProbe {
  private EcProbe() {}

  static {
    NativeProbe.loadLibrary();
  }

  /** Creates (or truncates) the file and writes data: the bytes written or a negative errno. */
  public static native int writeFile(long adapter, String path, byte[] data);

  /** A native file handle of the file, or a negative errno. */
  public static native long openFile(long adapter, String path, boolean writable);

  /** Closes a handle of openFile: 0 or a negative errno. */
  public static native int closeFile(long adapter, long fileHandle);

  /** The serialised openResponse of the metadata service for the file; null on failure. */
  public static native byte[] openResponse(long adapter, String path, String volume, String uuid,
      boolean writable);

  /** The bridge's report of an erasure-coding failure into an error buffer. */
  public static native int handleEcError(int errno, int code, String message,
      java.nio.ByteBuffer buffer);

  /** The threads of this process whose (native) name starts with prefix, sorted. */
  public static java.util.List<String> threadsNamed(String prefix) throws java.io.IOException {
    java.util.List<String> names = new java.util.ArrayList<>();
    java.io.File[] tasks = new java.io.File("/proc/self/task").listFiles();
    if (tasks == null) {
      return names;
    }
    for (java.io.File task : tasks) {
      try {
        String name = new String(java.nio.file.Files.readAllBytes(
            new java.io.File(task, "comm").toPath()), java.nio.charset.StandardCharsets.UTF_8)
            .trim();
        if (name.startsWith(prefix)) {
          names.add(name);
        }
      } catch (java.nio.file.NoSuchFileException e) {
        // The thread ended while listed.
      }
    }
    java.util.Collections.sort(names);
    return names;
  }

  /** The one answer of an asynchronous operation. */
  public static final class Answer extends JniCallback {
    private final CompletableFuture<Answer> done = new CompletableFuture<>();
    private final Runnable inCallback;
    public volatile boolean success;
    public volatile byte[] message;
    public volatile int answers;

    public Answer() {
      this(null);
    }

    /** Runs inCallback inside the callback, after the answer is recorded. */
    public Answer(Runnable inCallback) {
      this.inCallback = inCallback;
    }

    private void record(boolean ok, ByteBuffer buffer) {
      byte[] bytes = new byte[buffer.remaining()];
      buffer.duplicate().get(bytes);
      success = ok;
      message = bytes;
      answers++;
      done.complete(this);
      if (inCallback != null) {
        inCallback.run();
      }
    }

    @Override
    public void callOnSuccess(ByteBuffer result) {
      record(true, result);
    }

    @Override
    public void callOnError(ByteBuffer error) {
      record(false, error);
    }

    /** Waits (at most a minute) for the answer. */
    public Answer await() throws Exception {
      return done.get(60, TimeUnit.SECONDS);
    }
  }
}
