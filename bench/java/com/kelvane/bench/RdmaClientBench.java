package com.kelvane.bench;

import com.kelvane.rdma.RdmaBridge;
import com.kelvane.rdma.RdmaBufferPool;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The Java side of the RDMA bridge's client benchmarks: round trips from the bridge's client to
 * the bridge's server, both driven from one Java thread as their workers would (send, take the
 * request from the server's batch, answer it, take the response from the client's batch), and
 * registered buffers taken from and given back to the pool against direct buffers the JVM
 * allocates and drops.
 */
public final class RdmaClientBench {
  private RdmaClientBench() {}

  /** Writes a request frame of exactly size bytes for callId at the buffer's start; its length. */
  private static native int requestFrame(ByteBuffer buffer, int callId, int size);

  /** A response frame for the request whose header part is given, owned by Java. */
  private static native ByteBuffer responseFor(ByteBuffer header, int position, int limit);

  private static final RdmaBridge.Message[] serverBatch = newBatch();
  private static final RdmaBridge.Message[] clientBatch = newBatch();
  private static ByteBuffer request;
  private static int nextCallId = 1;
  /** Keeps the JIT from dropping the allocations. */
  public static volatile Object sink;

  private static RdmaBridge.Message[] newBatch() {
    RdmaBridge.Message[] batch = new RdmaBridge.Message[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < batch.length; ++i) batch[i] = new RdmaBridge.Message();
    return batch;
  }

  private static void giveBack(RdmaBridge.Message message) {
    RdmaBufferPool.returnBufferNative(message.headerBuffer);
    if (message.messageBuffer != null) RdmaBufferPool.returnBufferNative(message.messageBuffer);
    if (message.dataBuffer != null) RdmaBufferPool.returnBufferNative(message.dataBuffer);
  }

  /**
   * count round trips of a size-byte request, one at a time, to the bridge's server (server
   * worker 0 and client worker 0 polled by this thread); the number of failed calls.
   */
  public static int roundTrips(String address, int port, int count, int size) throws IOException {
    if (request == null) request = RdmaBufferPool.allocateNative(4096);
    String target = "rdma:" + address + ":" + port;
    ByteBuffer[] requestBuffers = {request};
    int[] positions = {0};
    int[] requestLimits = new int[1];
    ByteBuffer[] responseBuffers = new ByteBuffer[1];
    int[] responseLimits = new int[1];
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      int callId = nextCallId++;
      // The previous call's last result came: the buffer is free to be written again.
      requestLimits[0] = requestFrame(request, callId, size);
      RdmaBridge.sendRequest(address, port, 0, 0, 0, target, callId, 0, false, 0,
          requestBuffers, positions, requestLimits);
      // Each poll waits for what the other side sends next: the request, then its response.
      int requests = 0;
      while (requests == 0) {
        requests = RdmaBridge.getNextServerMessageBatch(serverBatch, 0);
        for (int k = 0; k < requests; ++k) {
          RdmaBridge.Message message = serverBatch[k];
          responseBuffers[0] = responseFor(message.headerBuffer, message.headerBufferPosition,
              message.headerBufferLimit);
          responseLimits[0] = responseBuffers[0].capacity();
          giveBack(message);
          RdmaBridge.sendServerResponse(message.contextId, message.queuePairNum,
              responseBuffers, positions, responseLimits, null, 1);
        }
      }
      int results = 0;
      while (results == 0) {
        results = RdmaBridge.getNextClientMessageBatch(clientBatch, 0);
        for (int k = 0; k < results; ++k) {
          if (clientBatch[k].sendFailed) ++failed;
          giveBack(clientBatch[k]);
        }
      }
    }
    return failed;
  }

  /** count registered buffers of size bytes taken from the pool and given back. */
  public static void allocateNativeLoop(int count, int size) {
    for (int i = 0; i < count; ++i) {
      ByteBuffer buffer = RdmaBufferPool.allocateNative(size);
      sink = buffer;
      RdmaBufferPool.returnBufferNative(buffer);
    }
  }

  /** count direct buffers of size bytes allocated by the JVM and dropped. */
  public static void allocateDirectLoop(int count, int size) {
    for (int i = 0; i < count; ++i) sink = ByteBuffer.allocateDirect(size);
  }
}
