package com.kelvane.bridge;

/**
 * The service-wide natives of libkelvane.so that are not tied to one adapter. Loads nothing:
 * the caller loads the library first.
 */
public final class Bridge {
  private Bridge() {}

  /**
   * Sets up the process's buffer pool; call it once before the first adapter. Plain memory
   * only: with rdmaEnabled the pool is plain too (and a warning is logged); useTestVerbs throws
   * UnsupportedOperationException. A null device or flow label throws
   * IllegalArgumentException, a pool that is already set up IllegalStateException.
   */
  public static native void initializeBufferPool(boolean rdmaEnabled, String rdmaDevice,
      int rdmaPort, int rdmaGidIndex, String rdmaFlowLabel, boolean useTestVerbs);

  /**
   * Frees the buffer pool. Throws IllegalStateException while adapters are still alive; does
   * nothing without a pool.
   */
  public static native void shutdownBufferPool();
}
