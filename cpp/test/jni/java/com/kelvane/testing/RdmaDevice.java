package com.kelvane.testing;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;

/**
 * The RDMA device the bridge's tests run on. Unless the environment variable
 * KELVANE_RDMA_TEST_DEVICE names one, it is the loopback verbs provider's device (the provider is
 * first on the library path): the tests let the start-up choose it, talk over 127.0.0.1 and read
 * the provider's own counts. A named device (soft-RoCE's rxe0 in the guest of
 * scripts/rdma-guest-test.sh) is configured by name; the tests talk over the IPv4 address of the
 * network interface it runs over, address queue pairs by that address's GID (a RoCE port needs
 * a global route), and count its device contexts and memory regions with `rdma resource`, as an
 * operator would. Stateless; any thread.
 */
public final class RdmaDevice {
  private RdmaDevice() {}

  private static final String VARIABLE = "KELVANE_RDMA_TEST_DEVICE";

  /** The named device, or "" for the loopback provider's (the start-up chooses it). */
  public static String name() {
    String name = System.getenv(VARIABLE);
    return name == null ? "" : name;
  }

  public static boolean isLoopbackProvider() {
    return name().isEmpty();
  }

  /** Why the tests cannot run here, or null: a named device must exist. */
  public static String missingReason() {
    if (isLoopbackProvider() || Files.isDirectory(port())) return null;
    return VARIABLE + " names " + name() + ", which this machine does not have (the tests on it "
        + "run in the guest of scripts/rdma-guest-test.sh)";
  }

  /**
   * Passes over the calling class (from its @BeforeClass) where the named device is missing,
   * saying why on standard error; its @AfterClass must then do nothing (see missingReason).
   */
  public static void assumePresent() {
    String missing = missingReason();
    if (missing != null) System.err.println("skipped: " + missing);
    org.junit.Assume.assumeTrue(String.valueOf(missing), missing == null);
  }

  private static Path port() {
    return Path.of("/sys/class/infiniband", name(), "ports", "1");
  }

  /** The network interface the named device's GIDs come from. */
  private static String netdev() throws IOException {
    try (Stream<Path> entries = Files.list(port().resolve("gid_attrs/ndevs"))) {
      for (Path entry : (Iterable<Path>) entries.sorted()::iterator) {
        String text;
        try {
          text = Files.readString(entry).trim();
        } catch (IOException unusedSlot) {
          continue;  // a slot without a GID cannot be read
        }
        if (!text.isEmpty()) return text;
      }
    }
    throw new IOException("no GID of " + name() + " names a network interface");
  }

  private static InetAddress ipv4() {
    try {
      NetworkInterface netif = NetworkInterface.getByName(netdev());
      if (netif != null) {
        for (InetAddress address : Collections.list(netif.getInetAddresses())) {
          if (address instanceof Inet4Address) return address;
        }
      }
    } catch (IOException e) {
      throw new AssertionError(e);
    }
    throw new AssertionError("the interface of " + name() + " has no IPv4 address");
  }

  /** The address the tests' peers listen on and connect to. */
  public static String address() {
    return isLoopbackProvider() ? "127.0.0.1" : ipv4().getHostAddress();
  }

  /** address() as its four bytes. */
  public static byte[] addressBytes() {
    return isLoopbackProvider() ? new byte[] {127, 0, 0, 1} : ipv4().getAddress();
  }

  /**
   * The GID a connect request names its queue pair by: on the named (RoCE) device the GID of
   * the IPv4 address (::ffff:a.b.c.d); on the loopback provider's InfiniBand device none (zeros:
   * the LID addresses it).
   */
  public static byte[] gid() {
    byte[] gid = new byte[16];
    if (isLoopbackProvider()) return gid;
    gid[10] = (byte) 0xff;
    gid[11] = (byte) 0xff;
    System.arraycopy(ipv4().getAddress(), 0, gid, 12, 4);
    return gid;
  }

  /** Device contexts open now (of the whole machine on a named device). */
  public static int openContexts() {
    return isLoopbackProvider() ? NativeProbe.loopbackVerbsCount("open_contexts")
                                : resourceCount("ctx");
  }

  /** Memory regions registered now (of the whole machine on a named device). */
  public static int liveRegions() {
    return isLoopbackProvider() ? Math.max(0, NativeProbe.loopbackVerbsCount("live_regions"))
                                : resourceCount("mr");
  }

  /**
   * One count of the named device's line in `rdma resource show`, such as
   * "0: rxe0: pd 1 cq 2 qp 1 cm_id 0 mr 3 ctx 1 srq 0".
   */
  private static int resourceCount(String kind) {
    List<String> lines;
    try {
      Process process = new ProcessBuilder("rdma", "resource", "show").redirectErrorStream(true)
          .start();
      try (BufferedReader reader = new BufferedReader(
               new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
        lines = reader.lines().toList();
      }
      if (process.waitFor() != 0) throw new AssertionError("rdma resource show: " + lines);
    } catch (IOException | InterruptedException e) {
      throw new AssertionError(e);
    }
    for (String line : lines) {
      String[] words = line.trim().split("\\s+");
      if (words.length < 2 || !words[1].equals(name() + ":")) continue;
      for (int i = 2; i + 1 < words.length; ++i) {
        if (words[i].equals(kind)) return Integer.parseInt(words[i + 1]);
      }
    }
    throw new AssertionError("rdma resource show has no " + kind + " of " + name() + ": " + lines);
  }
}
