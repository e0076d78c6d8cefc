package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import org.junit.Test;

/** A process whose Java service did not set up the buffer pool: its own JVM. */
public class AdapterWithoutBufferPoolTest {
  @Test
  public void createAdapterFailsWithAJavaExceptionInsteadOfEndingTheProcess() throws Exception {
    NativeProbe.loadLibrary();
    try (StandinCluster cluster = new StandinCluster("data")) {
      String[] registries = {cluster.registry()};
      Exception e = AdapterLifecycleTest.failureOf(registries, new String[0], 24);
      assertEquals(Exception.class, e.getClass());
      assertEquals("KelvaneException: the process's buffer pool is not initialized", e.getMessage());
      assertTrue(String.join("\n", NativeProbe.takeLogLines())
              .contains("A Kelvane exception occurred: the process's buffer pool is not initialized"));
      // Once the pool is there, the same call succeeds.
      StandinFixture.setUpBufferPool();
      long handle = JniAdapterBridge.createAdapter(registries, new String[0], 24, false, null);
      assertTrue(handle != 0);
      assertTrue(JniAdapterBridge.releaseAdapter(handle));
    }
  }
}
