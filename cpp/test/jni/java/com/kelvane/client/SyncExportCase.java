package com.kelvane.client;

import com.kelvane.testing.StandinFixture;
import org.junit.BeforeClass;

/** One stand-in cluster and adapter per test class of the synchronous exports. */
abstract class SyncExportCase extends StandinFixture {
  static SyncExportFixture fixture;

  @BeforeClass
  public static void start() throws Exception {
    startCluster(SyncExportFixture.VOLUMES);
    adapter = createAdapter();
    fixture = new SyncExportFixture(cluster, adapter);
  }
}
