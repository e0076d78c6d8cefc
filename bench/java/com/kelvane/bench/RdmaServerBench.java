package com.kelvane.bench;

import com.kelvane.rdma.RdmaBridge;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * The Java side of the RDMA bridge's benchmark: server workers as a Java service runs them,
 * each polling with its worker id, answering every request with a small response frame from a
 * registered buffer and collecting its send results, until stopped; and the hand-out loop that
 * times the bridge's filling of a batch.
 */
public final class RdmaServerBench {
  private RdmaServerBench() {}

  private static volatile boolean stop;
  private static final List<Thread> workers = new ArrayList<>();

  /** A response frame for the request whose header part is given, owned by Java. */
  private static native ByteBuffer responseFor(ByteBuffer header, int position, int limit);

  /** Gives one reference of the buffer back. */
  private static native void release(ByteBuffer buffer);

  /**
   * Fills this thread's pending messages with count messages of three parts and hands them out
   * into batch, giving the parts' references back; the nanoseconds the hand-out took.
   */
  private static native long handOut(RdmaBridge.Message[] batch, int count);

  public static void startWorkers(int count) {
    stop = false;
    for (int w = 0; w < count; ++w) {
      final int worker = w;
      Thread thread = new Thread(() -> work(worker));
      thread.start();
      workers.add(thread);
    }
  }

  public static void stopWorkers() throws InterruptedException {
    stop = true;
    for (Thread thread : workers) thread.join();
    workers.clear();
  }

  private static void work(int worker) {
    RdmaBridge.Message[] batch = newBatch();
    RdmaBridge.ServerSendCompletion[] results = new RdmaBridge.ServerSendCompletion[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < results.length; ++i) results[i] = new RdmaBridge.ServerSendCompletion();
    ByteBuffer[] buffers = new ByteBuffer[1];
    int[] positions = {0};
    int[] limits = new int[1];
    while (!stop) {
      int n = RdmaBridge.getNextServerMessageBatch(batch, worker);
      for (int i = 0; i < n; ++i) {
        RdmaBridge.Message message = batch[i];
        buffers[0] = responseFor(message.headerBuffer, message.headerBufferPosition,
            message.headerBufferLimit);
        limits[0] = buffers[0].capacity();
        release(message.headerBuffer);
        if (message.messageBuffer != null) release(message.messageBuffer);
        if (message.dataBuffer != null) release(message.dataBuffer);
        try {
          RdmaBridge.sendServerResponse(message.contextId, message.queuePairNum, buffers,
              positions, limits, null, 1);
        } catch (IOException e) {
          throw new AssertionError(e);
        }
      }
      RdmaBridge.getNextServerSendCompletionBatch(results);
    }
  }

  private static RdmaBridge.Message[] newBatch() {
    RdmaBridge.Message[] batch = new RdmaBridge.Message[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < batch.length; ++i) batch[i] = new RdmaBridge.Message();
    return batch;
  }

  /** Hands out count messages `rounds` times; the nanoseconds inside the bridge in total. */
  public static long handOutLoop(int count, int rounds) {
    RdmaBridge.Message[] batch = newBatch();
    long nanos = 0;
    for (int i = 0; i < rounds; ++i) nanos += handOut(batch, count);
    return nanos;
  }
}
