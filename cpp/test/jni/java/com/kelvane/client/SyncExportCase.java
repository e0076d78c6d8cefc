package com.kelvane.client;

import org.junit.AfterClass;
import org.junit.BeforeClass;

/** One stand-in cluster and adapter per test class of the synchronous exports. */
abstract class SyncExportCase {
  static SyncExportFixture fixture;
  static long adapter;

  @BeforeClass
  public static void start() throws Exception {
    fixture = new SyncExportFixture();
    adapter = fixture.adapter;
  }

  @AfterClass
  public static void stop() {
    fixture.close();
  }
}
