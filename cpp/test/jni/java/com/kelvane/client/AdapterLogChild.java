package com.kelvane.client;

import com.kelvane.testing.StandinFixture;

/**
 * A Java service in its own JVM that only creates a client adapter with default options (it
 * never sets up logging itself): prints "ready" once the adapter runs, then waits to be killed.
 * Argument: the registry address.
 */
public final class AdapterLogChild {
  private AdapterLogChild() {}

  public static void main(String[] args) throws Exception {
    StandinFixture.setUpBufferPool();
    long handle = JniAdapterBridge.createAdapter(
        new String[] {args[0]}, new String[0], StandinFixture.S3_PROXY, false, null);
    System.out.println(handle != 0 ? "ready" : "failed");
    System.out.flush();
    // Blocks until the parent ends this JVM.
    System.in.read();
  }
}
