package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinFixture;
import org.junit.BeforeClass;
import org.junit.Test;

/** createAdapter and releaseAdapter against the stand-in cluster. */
public class AdapterLifecycleTest extends StandinFixture {
  @BeforeClass
  public static void start() throws Exception {
    startCluster("data");
  }

  private static String[] registries() {
    return new String[] {cluster.registry()};
  }

  /** The log since the last take, one line per line. */
  private static String log() {
    return String.join("\n", NativeProbe.takeLogLines());
  }

  private static int occurrences(String text, String part) {
    return text.split(java.util.regex.Pattern.quote(part), -1).length - 1;
  }

  /** The exception a failing non-shared createAdapter leaves. */
  static Exception failureOf(String[] registries, String[] arguments, int serviceType) {
    try {
      long handle = JniAdapterBridge.createAdapter(registries, arguments, serviceType, false, null);
      fail("createAdapter gave handle " + handle);
    } catch (Exception e) {
      return e;
    }
    return null;
  }

  @Test
  public void sharedCreationsShareOneAdapterUntilItsLastRelease() {
    long first = JniAdapterBridge.createAdapter(registries(), new String[0], S3_PROXY, true, null);
    assertNotEquals(0, first);
    assertEquals("Global Adapter", NativeProbe.menuTitle("/global_adapter"));
    log();
    // A reuse looks at none of the other arguments.
    long second = JniAdapterBridge.createAdapter(new String[] {"127.0.0.1:1"},
        new String[] {"--no-such-option"}, 999, true, new byte[] {1});
    assertEquals(first, second);
    assertEquals(1, occurrences(log(), "Reusing JNI adapter. You should not see this message outside tests"));

    assertFalse(JniAdapterBridge.releaseAdapter(first));
    assertFalse(log().contains("Stopping adapter"));
    assertTrue(JniAdapterBridge.releaseAdapter(second));
    String released = log();
    assertEquals(1, occurrences(released, "Stopping adapter shared"));
    assertEquals(1, occurrences(released, "Releasing global adapter"));
    assertEquals(null, NativeProbe.menuTitle("/global_adapter"));

    // The next shared creation builds a new global adapter, with its own pages.
    long third = JniAdapterBridge.createAdapter(registries(), new String[0], S3_PROXY, true, null);
    assertNotEquals(0, third);
    assertEquals(1, occurrences(log(), "Starting adapter shared"));
    assertEquals("Global Adapter", NativeProbe.menuTitle("/global_adapter"));
    assertTrue(JniAdapterBridge.releaseAdapter(third));
  }

  @Test
  public void releasingHandleZeroChangesNothing() {
    assertFalse(JniAdapterBridge.releaseAdapter(0));
  }

  @Test
  public void theClientNamesItselfAfterItsServiceType() {
    long handle = JniAdapterBridge.createAdapter(registries(), new String[0], S3_PROXY, false, null);
    assertNotEquals(0, handle);
    assertEquals("S3_PROXY", NativeProbe.metricText("/client/mount_point"));
    assertTrue(JniAdapterBridge.releaseAdapter(handle));
  }

  @Test
  public void badArgumentsGiveIllegalArgumentException() {
    // {arguments, service type, message prefix}
    Object[][] cases = {
        {new String[] {"--no-such-option"}, S3_PROXY, "Failed to parse commandline arguments: "},
        {new String[] {"--cache-size", "lots"}, S3_PROXY, "Failed to parse commandline arguments: "},
        {new String[] {"--log-level", null}, S3_PROXY, "Failed to parse commandline arguments: "},
        {new String[] {"--help"}, S3_PROXY,
            "Failed to parse commandline arguments: --help creates no adapter"},
        {new String[] {"-V"}, S3_PROXY,
            "Failed to parse commandline arguments: --version creates no adapter"},
        {new String[0], 12345, "Invalid service type: 12345"},
    };
    for (Object[] c : cases) {
      Exception e = failureOf(registries(), (String[]) c[0], (Integer) c[1]);
      assertTrue(e.toString(), e instanceof IllegalArgumentException);
      assertTrue(e.getMessage(), e.getMessage().startsWith((String) c[2]));
    }
    // No registry at all is a parse failure too.
    Exception e = failureOf(new String[0], new String[0], S3_PROXY);
    assertTrue(e.toString(), e instanceof IllegalArgumentException);
  }

  @Test
  public void helpLogsTheOptionsOnceAndCreatesNoAdapter() {
    log();
    Exception e = failureOf(registries(), new String[] {"--help"}, S3_PROXY);
    assertTrue(e.toString(), e instanceof IllegalArgumentException);
    String lines = log();
    assertEquals(lines, 1, occurrences(lines, "The options of an adapter:"));
    assertTrue(lines, lines.contains("--cache-size"));
  }

  @Test
  public void aFailedParseLogsTheArgumentsWithSecretsMasked() {
    log();
    failureOf(registries(),
        new String[] {"--key-passphrase", "hunter2", "--pkcs12-passphrase=swordfish", "--bogus"},
        S3_PROXY);
    String lines = log();
    assertTrue(lines, lines.contains("Failed to parse commandline arguments due to: "));
    assertTrue(lines, lines.contains("Arguments were: PSEUDO_COMMAND " + cluster.registry()
            + "/ PSEUDO_MOUNTPOINT --key-passphrase *** --pkcs12-passphrase=*** --bogus"));
    assertFalse(lines, lines.contains("hunter2"));
    assertFalse(lines, lines.contains("swordfish"));
  }

  @Test
  public void aMisspeltSecretStaysOutOfTheLogAndTheException() {
    String[][] cases = {
        {"--key_passphrase=S3CR3T-1"},
        {"--keypassphrase=S3CR3T-2"},
        {"--keypassphrase", "S3CR3T-3"},
        {"--db-password=S3CR3T-4", "--bogus"},
    };
    for (String[] arguments : cases) {
      log();
      Exception e = failureOf(registries(), arguments, S3_PROXY);
      String secret = arguments[arguments.length - 1].startsWith("S3CR3T")
          ? arguments[arguments.length - 1]
          : arguments[0].substring(arguments[0].indexOf('=') + 1);
      assertTrue(e.toString(), e instanceof IllegalArgumentException);
      assertFalse(e.getMessage(), e.getMessage().contains(secret));
      String lines = log();
      assertTrue(lines, lines.contains("Arguments were: "));
      assertFalse(lines, lines.contains(secret));
    }
  }

  @Test
  public void unparsableRemoteConfigurationIsRefused() {
    try {
      long handle = JniAdapterBridge.createAdapter(
          registries(), new String[0], S3_PROXY, false, new byte[] {0x08});
      fail("createAdapter gave handle " + handle);
    } catch (IllegalArgumentException expected) {
      assertEquals("Unparsable remote client configuration", expected.getMessage());
    }
  }

  @Test
  public void aClientThatCannotStartGivesAJavaException() {
    log();
    Exception e = failureOf(new String[] {"127.0.0.1:1"},
        new String[] {"--max-attempts", "1", "--connect-timeout", "1"}, S3_PROXY);
    assertEquals(Exception.class, e.getClass());
    assertTrue(e.getMessage(), e.getMessage().startsWith("KelvaneException: "));
    assertTrue(log().contains("A Kelvane exception occurred: "));
    // Nothing of the failed adapter stays behind: the next one starts as usual.
    long handle = JniAdapterBridge.createAdapter(registries(), new String[0], S3_PROXY, false, null);
    assertNotEquals(0, handle);
    assertTrue(JniAdapterBridge.releaseAdapter(handle));
  }

  /**
   * A registry that takes connections and never answers, with the default retries (for ever):
   * the creation fails at its start-up deadline instead of never returning.
   */
  @Test
  public void aSilentRegistryFailsTheCreationAtItsStartupDeadline() throws Exception {
    try (java.net.ServerSocket silent = new java.net.ServerSocket(
             0, 50, java.net.InetAddress.getLoopbackAddress())) {
      String registry = "127.0.0.1:" + silent.getLocalPort();
      Exception e = failureOf(new String[] {registry},
          new String[] {"--startup-timeout", "1"}, S3_PROXY);
      assertEquals(Exception.class, e.getClass());
      assertTrue(e.getMessage(), e.getMessage().startsWith("KelvaneException: "));
      assertTrue(e.getMessage(), e.getMessage().contains("start-up deadline (startup-timeout=1 s)"));
      assertTrue(e.getMessage(), e.getMessage().contains(registry));
    }
  }

  /** A registry address that answers in HTTP: the caller learns why the answer was refused. */
  @Test
  public void aRefusedAnswerSaysWhyInTheJavaException() throws Exception {
    com.sun.net.httpserver.HttpServer http = com.sun.net.httpserver.HttpServer.create(
        new java.net.InetSocketAddress(java.net.InetAddress.getLoopbackAddress(), 0), 0);
    http.start();
    try {
      String registry = "127.0.0.1:" + http.getAddress().getPort();
      Exception e = failureOf(new String[] {registry},
          new String[] {"--max-attempts", "1", "--connect-timeout", "1"}, S3_PROXY);
      assertEquals(Exception.class, e.getClass());
      assertTrue(e.getMessage(),
          e.getMessage().contains("HTTP protocol detected: probably talking to wrong port."));
      assertFalse(e.getMessage(), e.getMessage().contains(": Success"));
    } finally {
      http.stop(0);
    }
  }
}
