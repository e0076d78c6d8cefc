package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import org.junit.Test;

/** The "hostname" option overrides the host name for the whole process: its own JVM. */
public class AdapterHostnameTest {
  @Test
  public void theHostnameOptionNamesTheClientsHost() throws Exception {
    StandinFixture.setUpBufferPool();
    try (StandinCluster cluster = new StandinCluster("data")) {
      long handle = JniAdapterBridge.createAdapter(new String[] {cluster.registry()},
          new String[] {"--hostname", "jni-host.example"}, 24, false, null);
      assertNotEquals(0, handle);
      assertEquals("jni-host.example", NativeProbe.metricText("/client/hostname"));
      assertTrue(String.join("\n", NativeProbe.takeLogLines())
              .contains("Setting local hostname to jni-host.example"));
      assertTrue(JniAdapterBridge.releaseAdapter(handle));
    }
  }
}
