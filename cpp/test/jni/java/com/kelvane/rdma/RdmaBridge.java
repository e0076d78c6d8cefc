package com.kelvane.rdma;

import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The native RDMA RPC server and client of a Java service (libkelvane.so, loaded by the caller).
 * Nothing here starts a thread: the service's own workers call in, each with its worker id, wait
 * for completions, run the completion processing on their threads and take home batches of at
 * least {@link #BATCH_SIZE} entries.
 *
 * <p>Calling order: the service bridge's buffer pool first (with RDMA), then {@link
 * #initialize}; a server with {@link #createAndStartServer}, the server calls, then {@link
 * #initiateServerShutdown}, {@link #checkServerShutdownComplete} until true and {@link
 * #deleteServer}; a client with {@link #createAndStartClient}, {@link #stopClient} and {@link
 * #deleteClient}. A call out of this order throws IllegalStateException and changes nothing;
 * arguments the bridge cannot use throw IllegalArgumentException.
 *
 * <p>Trust: {@link #connectQueuePair} gives whoever sent the connect request a queue pair of
 * the server, and with it remote read access to the registered buffers the service hands out.
 * It must only be fed from the service's authenticated RPC path: that path, together with the
 * registration of every pool buffer for remote read, is the trust boundary of RDMA.
 *
 * <p>Buffers: every non-empty part of a message handed out carries one reference of its pool
 * buffer that Java then owns; Java gives it back by sending the buffer in a response (which
 * consumes it) or through the buffer pool. Buffers passed in must be direct buffers that start
 * at a registered pool buffer, not slices of one.
 */
public final class RdmaBridge {
  private RdmaBridge() {}

  /** The smallest batch array; no batch holds more entries. */
  public static final int BATCH_SIZE = 1000;

  /** One received request (server) or result (client); the bridge fills reused objects. */
  public static final class Message {
    public int contextId;
    public long queuePairNum;
    public boolean sendFailed;
    public long traceStartNanos;
    /** Null for an empty part; otherwise the whole pool buffer holding it. */
    public ByteBuffer headerBuffer;
    public ByteBuffer messageBuffer;
    public ByteBuffer dataBuffer;
    /** Each part lies in [position, limit) of its buffer (0 and 0 for an empty part). */
    public int headerBufferPosition;
    public int headerBufferLimit;
    public int messageBufferPosition;
    public int messageBufferLimit;
    public int dataBufferPosition;
    public int dataBufferLimit;
  }

  /** The result of one response sent with a response object. */
  public static final class ServerSendCompletion {
    public Object responseObject;
    public boolean success;
  }

  /** True when the buffer pool has RDMA device contexts; caches the classes above. */
  public static native boolean initialize();

  /** A server served by numWorkers workers (at least 1); a second call changes nothing. */
  public static native void createAndStartServer(int numWorkers);

  /** The client, with client options (none null) and numWorkers workers (at least 1). */
  public static native void createAndStartClient(String[] options, int numWorkers);

  /**
   * Stops the client's network client. It waits for the closes of the client's queue pairs,
   * which end only through the client workers' polls: keep the workers calling
   * getNextClientMessageBatch until this returns, and stop them before deleteClient.
   */
  public static native void stopClient();

  /** Deletes the stopped client, with the results still waiting for the workers. */
  public static native void deleteClient();

  public static native void deleteServer();

  public static native int getNumberOfVerbsContexts();

  public static native String getContextInfo(int contextId);

  /**
   * Waits up to a second for work of worker workerId, processes completions on this thread and
   * fills batch from index 0: requests routed to this worker by shard id and the requests
   * without one that this thread received. The number filled.
   */
  public static native int getNextServerMessageBatch(Message[] batch, int workerId);

  /**
   * The results of responses sent with a response object, never waiting: the successes of
   * sends whose completion this thread processed, and failures. The number filled.
   */
  public static native int getNextServerSendCompletionBatch(ServerSendCompletion[] batch);

  /**
   * Sends [positions[k], limits[k]) of every buffer, in order, as one response frame on the
   * queue pair; the buffers' references move into the response. With a response object its
   * send result comes through getNextServerSendCompletionBatch.
   */
  public static native void sendServerResponse(int contextId, long queuePairNum,
      ByteBuffer[] buffers, int[] positions, int[] limits, Object responseObject,
      int responseNumber) throws IOException;

  /**
   * Accepts the connect request in [position, limit) of request from the client at peerAddress
   * (4 or 16 bytes) and writes the response from the position of response; its size, with the
   * queue pair's context id in contextIdOut[0]. 0, writing nothing, for a request that does not
   * parse or lacks a field. Feed it from the authenticated RPC path only (see above).
   */
  public static native int connectQueuePair(byte[] peerAddress, ByteBuffer request,
      ByteBuffer response, int[] contextIdOut);

  /** Blocks or unblocks the requests of one admission key; blocks and unblocks must balance. */
  public static native void setTargetBlocked(String target, int priority, boolean isFifo,
      boolean blocked);

  /** The queue pair's status, or "UNKNOWN/DELETED". */
  public static native String getQueuePairStatus(int contextId, int queuePairNum);

  /** Removes the queue pair when it is dead, closed and not held; whether it did. */
  public static native boolean removeQueuePairIfDead(int contextId, int queuePairNum);

  public static native void initiateServerShutdown();

  /** True once every queue pair is gone. */
  public static native boolean checkServerShutdownComplete();

  public static native void sendKeepAlive(int contextId, int queuePairNum);

  /**
   * Sends the RPC frame in [positions[k], limits[k]) of the buffers, in order, to target at
   * address:port over RDMA with the QoS settings, call id, priority and order flag given. The
   * buffers stay Java's: do not write into them before the request's last result came. Every
   * result (interim responses, the response, or a failure, matched by the call id in its
   * header) comes in a client worker's batch: with isFifo in that of worker (workerKey mod
   * workers), after an interim response or a failure of this side in worker 0's, otherwise in
   * that of the worker whose poll received it. A buffer that is not RDMA-capable throws
   * IOException and also yields a failure result ("Could not convert buffers").
   */
  public static native void sendRequest(String address, int port, int ibTrafficClass,
      int ibServiceLevel, int roceDscp, String target, int callId, int priority, boolean isFifo,
      long workerKey, ByteBuffer[] buffers, int[] positions, int[] limits) throws IOException;

  /**
   * The client's counterpart of getNextServerMessageBatch: waits up to a second, processes the
   * client's completions on this thread and fills batch with results (contextId and
   * queuePairNum 0; sendFailed true for a failure of this side, whose header is an error
   * header the bridge built).
   */
  public static native int getNextClientMessageBatch(Message[] batch, int workerId);
}
