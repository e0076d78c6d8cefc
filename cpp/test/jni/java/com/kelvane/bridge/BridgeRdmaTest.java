package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.client.JniAdapterBridge;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.RdmaDevice;
import com.kelvane.testing.StandinCluster;
import java.nio.ByteBuffer;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * initializeBufferPool with RDMA on the device of {@link RdmaDevice}: in a JVM whose library path
 * starts with the loopback verbs provider (its one InfiniBand device, mapped to no interface) the
 * production start-up opens a fallback device context, on a named device (rxe0) the configured
 * one; either way it registers every pool buffer with it and closes it at shutdown.
 */
public class BridgeRdmaTest {
  private static final int S3_PROXY = 24;
  private static StandinCluster cluster;

  @BeforeClass
  public static void startCluster() throws Exception {
    RdmaDevice.assumePresent();
    NativeProbe.loadLibrary();
    cluster = new StandinCluster("data");
  }

  @AfterClass
  public static void stopCluster() {
    if (cluster != null) cluster.close();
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
  public void rdmaPoolRegistersWithTheDeviceAndClosesItAtShutdown() {
    long before = registeredAllocations();
    int regionsBefore = RdmaDevice.liveRegions();
    // No device context stays open between tests.
    int contextsBefore = RdmaDevice.isLoopbackProvider() ? 0 : RdmaDevice.openContexts();
    Bridge.initializeBufferPool(true, RdmaDevice.name(), -1, -1, "disabled", false);
    assertEquals(contextsBefore + 1, RdmaDevice.openContexts());
    startAndReleaseAnAdapter();
    long registered = registeredAllocations() - before;
    assertTrue(registered > 0);
    // Memory of the Java heap and of Java's own direct buffers is no registered buffer, and
    // nothing in front of it is read to find that out.
    assertEquals(0, NativeProbe.foundAsRegisteredBuffer(new byte[64], null));
    assertEquals(0, NativeProbe.foundAsRegisteredBuffer(null, ByteBuffer.allocateDirect(64)));
    assertTrue(RdmaDevice.liveRegions() > regionsBefore);
    Bridge.shutdownBufferPool();
    assertEquals(contextsBefore, RdmaDevice.openContexts());
    assertEquals(regionsBefore, RdmaDevice.liveRegions());
    if (RdmaDevice.isLoopbackProvider()) {
      assertEquals(NativeProbe.loopbackVerbsCount("opened_total"),
          NativeProbe.loopbackVerbsCount("closed_total"));
    }
    // And again, after the shutdown.
    allowTheHostsLockedMemoryLimit();
    Bridge.initializeBufferPool(true, RdmaDevice.name(), -1, -1, "random", false);
    assertEquals(contextsBefore + 1, RdmaDevice.openContexts());
    Bridge.shutdownBufferPool();
    assertEquals(contextsBefore, RdmaDevice.openContexts());
  }

  @Test
  public void aDeviceThatIsNotThereLeavesAPlainPool() {
    NativeProbe.takeLogLines();
    long before = registeredAllocations();
    int contextsBefore = RdmaDevice.isLoopbackProvider() ? 0 : RdmaDevice.openContexts();
    Bridge.initializeBufferPool(true, "no_such_device", -1, -1, "disabled", false);
    assertEquals(contextsBefore, RdmaDevice.openContexts());
    assertEquals(1, NativeProbe.logLinesContaining("Disabling RDMA support").size());
    startAndReleaseAnAdapter();
    assertEquals(before, registeredAllocations());
  }
}
