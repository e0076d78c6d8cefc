package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import org.junit.Test;

/** Adapter numbers in a fresh process: its own JVM, so the first adapter is number 1. */
public class AdapterNumberingTest {
  @Test
  public void everyNonSharedCreationTakesANumberAlsoWhenItFails() throws Exception {
    StandinFixture.setUpBufferPool();
    try (StandinCluster cluster = new StandinCluster("data")) {
      String[] registries = {cluster.registry()};
      long first = JniAdapterBridge.createAdapter(registries, new String[0], 24, false, null);
      assertNotEquals(0, first);
      assertEquals("Adapter 1", NativeProbe.menuTitle("/adapter_1"));
      assertTrue(NativeProbe.statusPage("/adapter_1").contains("href=\"/adapter_1/metrics\""));
      assertTrue(String.join("\n", NativeProbe.takeLogLines()).contains("Starting adapter 1"));

      // Number 2 goes to a creation that fails in parsing.
      AdapterLifecycleTest.failureOf(registries, new String[] {"--no-such-option"}, 24);
      // A shared one takes none.
      long shared = JniAdapterBridge.createAdapter(registries, new String[0], 24, true, null);
      assertNotEquals(0, shared);

      long third = JniAdapterBridge.createAdapter(registries, new String[0], 24, false, null);
      assertNotEquals(0, third);
      assertEquals("Adapter 3", NativeProbe.menuTitle("/adapter_3"));
      assertEquals(null, NativeProbe.menuTitle("/adapter_2"));
      assertEquals("Global Adapter", NativeProbe.menuTitle("/global_adapter"));

      // Releasing one of several live adapters stops only that one.
      assertTrue(JniAdapterBridge.releaseAdapter(first));
      assertEquals(null, NativeProbe.menuTitle("/adapter_1"));
      assertEquals("Adapter 3", NativeProbe.menuTitle("/adapter_3"));
      assertTrue(JniAdapterBridge.releaseAdapter(third));
      assertTrue(JniAdapterBridge.releaseAdapter(shared));
    }
  }
}
