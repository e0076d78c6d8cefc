package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.client.JniAdapterBridge;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import java.nio.ByteBuffer;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * initializeBufferPool with RDMA in a JVM whose library path starts with the loopback verbs
 * provider (its one InfiniBand device, mapped to no interface): the production start-up opens a
 * fallback device context and registers every pool buffer with it.
 */
public class BridgeRdmaTest {
  private static final int S3_PROXY = 24;
  private static StandinCluster cluster;

  @BeforeClass
  public static void startCluster() throws Exception {
    NativeProbe.loadLibrary();
    cluster = new StandinCluster("data");
  }

  @AfterClass
  public static void stopCluster() {
    cluster.close();
  }

  @Before
  public void noPoolAndALimitTheHostAllows() {
    Bridge.shutdownBufferPool();
    allowTheHostsLockedMemoryLimit();
  }

  /** The host's locked-memory limit may be below the default check; adapters reset options. */
  private static void allowTheHostsLockedMemoryLimit() {
    assertTrue(NativeProbe.setGlobalConstant("rdma.memlock_limit_check_bytes", "0"));
  }

  private static long registeredAllocations() {
    return NativeProbe.metricValue("/buffer_pool/registered_buffer_allocations", "");
  }

  private static void startAndReleaseAnAdapter() {
    long adapter = JniAdapterBridge.createAdapter(new String[] {cluster.registry()},
        new String[0], S3_PROXY, false, null);
    assertNotEquals(0, adapter);
    assertTrue(JniAdapterBridge.releaseAdapter(adapter));
  }

  @Test
  public void rdmaPoolRegistersWithTheLoopbackDeviceAndClosesItAtShutdown() {
    long before = registeredAllocations();
    // -1 until the first start-up loads the provider.
    int regionsBefore = Math.max(0, NativeProbe.loopbackVerbsCount("live_regions"));
    Bridge.initializeBufferPool(true, "", -1, -1, "disabled", false);
    assertEquals(1, NativeProbe.loopbackVerbsCount("open_contexts"));
    startAndReleaseAnAdapter();
    long registered = registeredAllocations() - before;
    assertTrue(registered > 0);
    // Memory of the Java heap and of Java's own direct buffers is no registered buffer, and
    // nothing in front of it is read to find that out.
    assertEquals(0, NativeProbe.foundAsRegisteredBuffer(new byte[64], null));
    assertEquals(0, NativeProbe.foundAsRegisteredBuffer(null, ByteBuffer.allocateDirect(64)));
    assertTrue(NativeProbe.loopbackVerbsCount("live_regions") > regionsBefore);
    Bridge.shutdownBufferPool();
    assertEquals(0, NativeProbe.loopbackVerbsCount("open_contexts"));
    assertEquals(regionsBefore, NativeProbe.loopbackVerbsCount("live_regions"));
    assertEquals(NativeProbe.loopbackVerbsCount("opened_total"),
        NativeProbe.loopbackVerbsCount("closed_total"));
    // And again, after the shutdown.
    allowTheHostsLockedMemoryLimit();
    Bridge.initializeBufferPool(true, "", -1, -1, "random", false);
    assertEquals(1, NativeProbe.loopbackVerbsCount("open_contexts"));
    Bridge.shutdownBufferPool();
    assertEquals(0, NativeProbe.loopbackVerbsCount("open_contexts"));
  }

  @Test
  public void aDeviceThatIsNotThereLeavesAPlainPool() {
    NativeProbe.takeLogLines();
    long before = registeredAllocations();
    Bridge.initializeBufferPool(true, "no_such_device", -1, -1, "disabled", false);
    assertEquals(0, NativeProbe.loopbackVerbsCount("open_contexts"));
    assertEquals(1, NativeProbe.logLinesContaining("Disabling RDMA support").size());
    startAndReleaseAnAdapter();
    assertEquals(before, registeredAllocations());
  }
}
