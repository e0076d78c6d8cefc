package com.kelvane.foundation.buffer;

import java.nio.ByteBuffer;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Direct buffers for native callbacks, reused by size class (powers of two). Counts what is
 * lent so tests can check that every buffer came back.
 */
public final class BufferPool {
  private static final int MAX_CLASS = 31;
  @SuppressWarnings("unchecked")
  private static final ConcurrentLinkedQueue<ByteBuffer>[] FREE =
      new ConcurrentLinkedQueue[MAX_CLASS + 1];
  private static final AtomicLong OUTSTANDING = new AtomicLong();

  static {
    for (int i = 0; i <= MAX_CLASS; i++) {
      FREE[i] = new ConcurrentLinkedQueue<>();
    }
  }

  private BufferPool() {}

  private static int sizeClass(int size) {
    return size <= 1 ? 0 : 32 - Integer.numberOfLeadingZeros(size - 1);
  }

  /** A buffer with position 0 and limit = size. */
  public static ReusableBuffer allocate(int size) {
    if (size < 0) {
      throw new IllegalArgumentException("negative size " + size);
    }
    int sizeClass = sizeClass(size);
    ByteBuffer buffer = FREE[sizeClass].poll();
    if (buffer == null) {
      buffer = ByteBuffer.allocateDirect(1 << sizeClass);
    }
    buffer.clear().limit(size);
    OUTSTANDING.incrementAndGet();
    return new ReusableBuffer(buffer);
  }

  public static void free(ReusableBuffer buffer) {
    ByteBuffer b = buffer.getBuffer();
    FREE[sizeClass(b.capacity())].offer(b);
    OUTSTANDING.decrementAndGet();
  }

  /** Buffers allocated and not yet freed. */
  public static long outstanding() {
    return OUTSTANDING.get();
  }
}
