package com.kelvane.client;

import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinFixture;

/**
 * A Java service in its own JVM whose native code aborts while the global adapter runs.
 * Prints "uuid " and the client's UUID, then aborts. Arguments: the registry address and the
 * dump directory.
 */
public final class AdapterAbortChild {
  private AdapterAbortChild() {}

  public static void main(String[] args) throws Exception {
    StandinFixture.setUpBufferPool();
    long handle = JniAdapterBridge.createAdapter(new String[] {args[0]},
        new String[] {"--minidump-path", args[1]}, StandinFixture.S3_PROXY, true, null);
    if (handle == 0) {
      System.out.println("failed");
      System.exit(3);
    }
    System.out.println("uuid " + NativeProbe.metricText("/client/service/uuid"));
    System.out.flush();
    NativeProbe.abortProcess();
  }
}
