package com.kelvane.rdma;

/**
 * Test hooks of the RDMA bridge on the in-process test verbs (libkelvane.so): after {@link
 * #initialize}, every post of the RDMA code is counted and recorded instead of posted (or fails
 * with 14 on request), and completions and received requests are injected as a device would
 * deliver them. Only a buffer pool on the test verbs is accepted; the other calls refuse before
 * initialize. Work-request ids passed in must be ones the hooks recorded as posted.
 */
public final class RdmaTestBridge {
  private RdmaTestBridge() {}

  /** Installs the hooks, resets the records and initialises RdmaBridge's Java ids. */
  public static native void initialize();

  public static native int getTimesPostSendWasCalled();

  public static native void resetPostSend();

  /** While set, every post-send fails with 14. */
  public static native void failNextPostSend(boolean fail);

  /** Waits for the background re-posting of receive slots first. */
  public static native int getTimesPostReceiveWasCalled();

  /** The receive posts since the previous reset. */
  public static native int resetPostReceive();

  /** While set, every receive post fails with 14. */
  public static native void failNextPostReceive(boolean fail);

  /** 0 before the first post on the context. */
  public static native long getLastPostSendWrId(int contextId);

  public static native long getLastPostReceiveWrId(int contextId);

  /** One work completion on queue pair queuePairNum of the context. */
  public static native void addCompletionEvent(int contextId, int queuePairNum, long wrId,
      int status, int opcode, int byteLength, boolean withImmediate, int immediateData);

  /**
   * request (an RPC frame, 1 to 10,221 bytes) received into the posted server receive wrId,
   * behind the RDMA header of a direct request, with its completion.
   */
  public static native void receiveRequest(int contextId, int queuePairNum, long wrId,
      byte[] request);
}
