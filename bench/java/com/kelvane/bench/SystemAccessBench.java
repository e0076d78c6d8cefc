package com.kelvane.bench;

import com.kelvane.bridge.Bridge;
import com.kelvane.bridge.DirectIoFile;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The Java side of the service bridge's system-access benchmark: loops of DirectIoFile calls,
 * the JDK's gather write they compete with, and one TCP statistics refresh waited for to its
 * end mark. Each loop answers the bytes or items it saw, or a negative value on failure.
 */
public final class SystemAccessBench {
  private SystemAccessBench() {}

  /** `calls` transfers of the whole buffer, from `offset` on, wrapping at `fileSize`. */
  public static long directLoop(boolean write, int fd, ByteBuffer buffer, long fileSize,
      long offset, int calls) {
    long size = buffer.capacity();
    long bytes = 0;
    for (int i = 0; i < calls; ++i) {
      long done = write ? DirectIoFile.pwrite(fd, buffer, 0, size, offset)
                        : DirectIoFile.pread(fd, buffer, 0, size, offset);
      if (done != size) return done < 0 ? done : -1;
      bytes += done;
      offset = (offset + size) % fileSize;
    }
    return bytes;
  }

  /** `count` direct buffers of `size` bytes each. */
  public static ByteBuffer[] buffers(int count, int size) {
    ByteBuffer[] buffers = new ByteBuffer[count];
    for (int i = 0; i < count; ++i) {
      buffers[i] = ByteBuffer.allocateDirect(size);
      for (int j = 0; j < size; ++j) buffers[i].put(j, (byte) (i + j));
    }
    return buffers;
  }

  /** `calls` pwritev of every buffer whole at offset 0. */
  public static long pwritevLoop(int fd, ByteBuffer[] buffers, int calls) {
    int[] positions = new int[buffers.length];
    int[] limits = new int[buffers.length];
    for (int i = 0; i < buffers.length; ++i) limits[i] = buffers[i].capacity();
    long bytes = 0;
    for (int i = 0; i < calls; ++i) {
      long done = DirectIoFile.pwritev(fd, 0, buffers, positions, limits);
      if (done < 0) return done;
      bytes += done;
    }
    return bytes;
  }

  public static FileChannel openChannel(String path) throws IOException {
    return FileChannel.open(Paths.get(path), StandardOpenOption.WRITE);
  }

  /** `calls` gather writes of every buffer whole at offset 0 through `channel`. */
  public static long channelLoop(FileChannel channel, ByteBuffer[] buffers, int calls)
      throws IOException {
    long total = 0;
    for (ByteBuffer buffer : buffers) total += buffer.capacity();
    long bytes = 0;
    for (int i = 0; i < calls; ++i) {
      for (ByteBuffer buffer : buffers) buffer.clear();
      channel.position(0);
      long done = 0;
      while (done < total) done += channel.write(buffers);
      bytes += done;
    }
    return bytes;
  }

  /** Counts the items of one refresh and releases the waiter at its end mark. */
  public static final class Counter {
    private final CountDownLatch ended = new CountDownLatch(1);
    private long items;  // written by the receiving thread before the end mark

    public void handleNetlinkStatistics(String address, int port, int retransmits,
        long totalRetransmits, long rtoMicros, long rttMicros, long deliveryRate) {
      ++items;
    }

    public void endOfNetlinkStatistics() {
      ended.countDown();
    }
  }

  /** One refresh of every connection to its end mark: the items; -1 declined or stuck. */
  public static long netlinkRefresh() throws InterruptedException {
    Counter counter = new Counter();
    if (!Bridge.triggerNetlinkStatistics(counter)) return -1;
    if (!counter.ended.await(30, TimeUnit.SECONDS)) return -1;
    return counter.items;
  }
}
