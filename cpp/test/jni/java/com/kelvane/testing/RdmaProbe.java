package com.kelvane.testing;

import java.nio.ByteBuffer;

/**
 * The peers of the RDMA bridge's server inside the JVM (natives of the test library): a stand-in
 * TCP server whose connect handler feeds the bridge's connect path, as the Java service's own
 * RPC server would, and a C++ RDMA client that sends requests to it over queue pairs.
 */
public final class RdmaProbe {
  private RdmaProbe() {}

  /** The IPv4 address the server listens on and the client sends to (127.0.0.1 at first). */
  public static native void useAddress(String address);

  /** Starts the stand-in server; its port. */
  public static native int startServer();

  public static native void stopServer();

  /** The queue pairs the connect path accepted: context id and number, in turn. */
  public static native int[] acceptedQueuePairs();

  public static native void startClient();

  public static native void stopClient();

  /**
   * Sends count requests to the server over RDMA, with shard id shard (none when negative), a
   * message naming the call ("m" + call id) or no message area, and dataSize data bytes; with
   * inOrder all on one in-order queue pair, in call-id order. A handle for {@link #await}.
   */
  public static native long send(int count, long shard, int dataSize, boolean withMessage,
      boolean inOrder);

  /** The outcomes of the handle's requests once all came, or null after timeoutMs. */
  public static native String[] await(long handle, int timeoutMs);

  /** {call id, shard id or -1} of a request's header part. */
  public static native long[] requestHeader(ByteBuffer buffer, int position, int limit);

  /** A response frame for callId with "r" + callId and dataSize bytes, owned by Java. */
  public static native ByteBuffer responseFrame(int callId, int dataSize);

  /** Gives back one reference Java owns of the pool buffer starting at buffer. */
  public static native void releaseBuffer(ByteBuffer buffer);

  /** How often the admission key is blocked now; -1 without a server. */
  public static native int blockCount(String target, int priority, boolean isFifo);

  /** The messages waiting in a server worker's queue. */
  public static native long workerQueueSize(int workerId);

  /** Frame kinds for {@link #frameBytes} and {@link #writeFrame}. */
  public static final int REQUEST = 0;
  public static final int RESPONSE = 1;
  public static final int INTERIM_RESPONSE = 2;
  public static final int ERROR_RESPONSE = 3;

  /**
   * A whole RPC frame for callId with dataSize data bytes: a request to the probe's procedure
   * (message "m" + callId), a response ("r" + callId), an interim response, or an error
   * response (ERRNO, "refused " + callId).
   */
  public static native byte[] frameBytes(int kind, int callId, int dataSize);

  /** The same frame written at position of the direct buffer; its length, -1 if it does not fit. */
  public static native int writeFrame(ByteBuffer buffer, int position, int kind, int callId,
      int dataSize);
}
