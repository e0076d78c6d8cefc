package com.kelvane.testing;

import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.bridge.Bridge;
import com.kelvane.client.JniAdapterBridge;
import java.io.IOException;
import org.junit.AfterClass;

/**
 * Base of the test classes that run against one stand-in cluster per class (each class runs in
 * a JVM of its own). The subclass's @BeforeClass calls startCluster and may keep an adapter of
 * createAdapter in `adapter`; the @AfterClass here runs after the subclass's own, releases
 * that adapter unless the subclass did (and set it to 0), and ends the cluster.
 */
public abstract class StandinFixture {
  /** The service type the tests' adapters serve. */
  public static final int S3_PROXY = 24;

  protected static StandinCluster cluster;
  protected static long adapter;

  private static boolean bufferPoolReady;

  /** Loads the library and sets up the process's buffer pool once, as the Java service does. */
  public static synchronized void setUpBufferPool() {
    NativeProbe.loadLibrary();
    if (!bufferPoolReady) {
      Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
      bufferPoolReady = true;
    }
  }

  /** Sets up the buffer pool and starts the cluster with volumes "name" or "name@tenant". */
  protected static void startCluster(String... volumes) throws IOException {
    setUpBufferPool();
    cluster = new StandinCluster(volumes);
  }

  /** A non-shared adapter of the cluster with the given option arguments. */
  protected static long createAdapter(String... arguments) {
    long handle = JniAdapterBridge.createAdapter(
        new String[] {cluster.registry()}, arguments, S3_PROXY, false, null);
    assertNotEquals(0, handle);
    return handle;
  }

  @AfterClass
  public static void stopStandin() {
    try {
      if (adapter != 0) {
        assertTrue(JniAdapterBridge.releaseAdapter(adapter));
      }
    } finally {
      adapter = 0;
      if (cluster != null) {
        cluster.close();
        cluster = null;
      }
    }
  }
}
