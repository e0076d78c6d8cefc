package com.kelvane.rdma;

import java.nio.ByteBuffer;

/**
 * Registered buffers of the process's buffer pool for Java (libkelvane.so, loaded by the
 * caller): requests and responses are built in them and passed to {@link RdmaBridge}, and every
 * buffer reference Java owns (from {@link #allocateNative} or in a message) comes back through
 * {@link #returnBufferNative} or a response that consumes it. A buffer Java does not own, a size
 * the pool's registered classes do not hold, or a pool without RDMA throw and change nothing.
 */
public final class RdmaBufferPool {
  private RdmaBufferPool() {}

  /** A direct buffer of exactly size bytes at the start of a registered pool buffer. */
  public static native ByteBuffer allocateNative(int size);

  /** Gives back one reference of the pool buffer starting at buffer's address. */
  public static native void returnBufferNative(ByteBuffer buffer);

  /** The pool buffers handed out and not yet back in the pool. */
  public static native int getBuffersInFlightCount();

  /** Sets up the process's pool on the in-process test verbs; no pool may be active. */
  public static native void initializeForTest();

  /**
   * Frees the pool of initializeForTest (nothing without one). Refused while buffers are out or
   * an RDMA server or client of the bridge lives.
   */
  public static native void shutdownForTest();
}
