package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.client.JniAdapterBridge;
import com.kelvane.proto.RPC;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/** initializeBufferPool and shutdownBufferPool; every test starts without a pool. */
public class BridgeTest {
  private static final int S3_PROXY = 24;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();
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
  public void noPool() {
    Bridge.shutdownBufferPool();
  }

  private static void initializePlainPool() {
    Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
  }

  private static long createAdapter() {
    long adapter = JniAdapterBridge.createAdapter(new String[] {cluster.registry()},
        new String[0], S3_PROXY, false, null);
    assertNotEquals(0, adapter);
    return adapter;
  }

  /** The exception `call` throws; fails when it throws none. */
  private static RuntimeException thrownBy(Runnable call) {
    try {
      call.run();
    } catch (RuntimeException e) {
      return e;
    }
    fail("no exception");
    return null;
  }

  private static boolean adapterCanStart() {
    try {
      assertTrue(JniAdapterBridge.releaseAdapter(createAdapter()));
      return true;
    } catch (Exception e) {
      assertTrue(e.getMessage(), e.getMessage().contains("buffer pool is not initialized"));
      return false;
    }
  }

  @Test
  public void refusedArgumentsLeaveNoPool() {
    Object[][] cases = {
        {"null device", (Runnable) () -> Bridge.initializeBufferPool(false, null, 0, 0, "", false),
            IllegalArgumentException.class, "rdmaDevice is null"},
        {"null flow label",
            (Runnable) () -> Bridge.initializeBufferPool(true, "dev", 1, 0, null, false),
            IllegalArgumentException.class, "rdmaFlowLabel is null"},
        {"test verbs without RDMA",
            (Runnable) () -> Bridge.initializeBufferPool(false, "dev", 1, 0, "", true),
            IllegalArgumentException.class, "useTestVerbs requires rdmaEnabled"},
    };
    for (Object[] c : cases) {
      RuntimeException e = thrownBy((Runnable) c[1]);
      assertEquals((String) c[0], c[2], e.getClass());
      assertTrue(c[0] + ": " + e.getMessage(), e.getMessage().contains((String) c[3]));
      assertFalse((String) c[0], adapterCanStart());
    }
  }

  @Test
  public void aSecondInitializationIsRefusedAndKeepsThePool() {
    initializePlainPool();
    RuntimeException e = thrownBy(BridgeTest::initializePlainPool);
    assertEquals(IllegalStateException.class, e.getClass());
    assertEquals("Buffer Pool already initialized", e.getMessage());
    assertTrue(adapterCanStart());
  }

  @Test
  public void shutdownWaitsForTheLastAdapterAndThePoolComesBackAfterIt() {
    initializePlainPool();
    long adapter = createAdapter();
    RuntimeException e = thrownBy(Bridge::shutdownBufferPool);
    assertEquals(IllegalStateException.class, e.getClass());
    // The refused shutdown left the pool: the adapter works and another one starts.
    assertEquals(0, JniAdapterBridge.mkdir(adapter, 0, ALICE, "/data/kept".getBytes(), 0755));
    assertTrue(adapterCanStart());
    assertTrue(JniAdapterBridge.releaseAdapter(adapter));

    Bridge.shutdownBufferPool();
    assertFalse(adapterCanStart());
    Bridge.shutdownBufferPool();
    initializePlainPool();
    assertTrue(adapterCanStart());
  }

  private static long registeredAllocations() {
    return NativeProbe.metricValue("/buffer_pool/registered_buffer_allocations", "");
  }

  @Test
  public void rdmaThatCannotStartGetsAPlainPoolAndTheDeviceContextsWarning() {
    NativeProbe.takeLogLines();
    long before = registeredAllocations();
    // This host's verbs library has no device, or its locked-memory limit refuses RDMA.
    Bridge.initializeBufferPool(true, "dev0", 1, 3, "disabled", false);
    int warnings = 0;
    for (String line : NativeProbe.takeLogLines()) {
      if (line.contains("Disabling RDMA support") || line.contains("disabling functionality")) {
        warnings++;
      }
    }
    assertEquals(1, warnings);
    assertTrue(adapterCanStart());
    assertEquals(before, registeredAllocations());
  }

  @Test
  public void testVerbsPoolRegistersItsBuffersAndMakesWayForANewPool() {
    long before = registeredAllocations();
    Bridge.initializeBufferPool(true, "", -1, -1, "disabled", true);
    RuntimeException e = thrownBy(BridgeTest::initializePlainPool);
    assertEquals(IllegalStateException.class, e.getClass());
    assertTrue(adapterCanStart());
    assertTrue(registeredAllocations() > before);
    Bridge.shutdownBufferPool();
    long afterShutdown = registeredAllocations();
    initializePlainPool();
    assertTrue(adapterCanStart());
    assertEquals(afterShutdown, registeredAllocations());
  }

  @Test
  public void anInvalidFlowLabelIsWarnedAboutAndTheRestStands() {
    NativeProbe.takeLogLines();
    Bridge.initializeBufferPool(false, "", -1, -1, "sometimes", false);
    assertEquals(1,
        NativeProbe.logLinesContaining("Invalid flow label configuration: sometimes").size());
    assertTrue(adapterCanStart());
  }
}
