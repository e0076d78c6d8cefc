package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import com.kelvane.testing.NativeProbe;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Bridge's TCP statistics against the kernel: kept-alive loopback connections to python3's
 * http.server (IPv4, IPv6, and Java's IPv6 socket talking to an IPv4 server), compared with
 * ss(8).
 */
public class BridgeNetlinkTest {
  // Two servers and one IPv4 client of python's own (bound before it connects, as the Java
  // clients below); prints the three ports, then waits for its standard input to close.
  private static final String PEERS = String.join("\n",
      "import http.server, socket, sys, threading",
      "class V6(http.server.ThreadingHTTPServer):",
      "    address_family = socket.AF_INET6",
      "h = http.server.BaseHTTPRequestHandler",
      "v4 = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)",
      "v6 = V6(('::1', 0), h)",
      "for s in (v4, v6): threading.Thread(target=s.serve_forever, daemon=True).start()",
      "c = socket.create_connection(('127.0.0.1', v4.server_address[1]),",
      "                             source_address=('127.0.0.1', 0))",
      "print(v4.server_address[1], v6.server_address[1], c.getsockname()[1], flush=True)",
      "sys.stdin.read()");

  private static Process peers;
  private static Socket javaToV4;
  private static Socket javaToV6;
  private static int v4Port;
  private static int v6Port;
  private static int pythonClientPort;
  private static Set<Integer> ports;
  // "address port" of every peer of ours, each in the family it is bound in.
  private static Set<String> ourPeers;

  @BeforeClass
  public static void connect() throws Exception {
    NativeProbe.loadLibrary();
    peers = new ProcessBuilder("python3", "-c", PEERS)
        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
    String line = new BufferedReader(
        new InputStreamReader(peers.getInputStream(), StandardCharsets.UTF_8)).readLine();
    String[] numbers = line.trim().split(" ");
    v4Port = Integer.parseInt(numbers[0]);
    v6Port = Integer.parseInt(numbers[1]);
    pythonClientPort = Integer.parseInt(numbers[2]);
    // The clients bind before they connect: a port taken by bind is never shared with another
    // process's connection to another peer, as a port chosen by connect may be, so no foreign
    // socket end on this host has one of our ports as its peer.
    javaToV4 = new Socket();
    javaToV4.bind(new InetSocketAddress("127.0.0.1", 0));
    javaToV4.connect(new InetSocketAddress("127.0.0.1", v4Port));
    javaToV6 = new Socket();
    javaToV6.bind(new InetSocketAddress("::1", 0));
    javaToV6.connect(new InetSocketAddress("::1", v6Port));
    ports = new HashSet<>(Arrays.asList(v4Port, v6Port, pythonClientPort,
        javaToV4.getLocalPort(), javaToV6.getLocalPort()));
    // A port is ours in one family only: another process may use its number in the other.
    ourPeers = new HashSet<>(Arrays.asList(
        "127.0.0.1 " + v4Port, "::ffff:127.0.0.1 " + v4Port, "127.0.0.1 " + pythonClientPort,
        "127.0.0.1 " + javaToV4.getLocalPort(), "::1 " + v6Port,
        "::1 " + javaToV6.getLocalPort()));
  }

  @AfterClass
  public static void disconnect() throws Exception {
    javaToV4.close();
    javaToV6.close();
    peers.getOutputStream().close();
    peers.waitFor();
  }

  /** "address port totalRetransmits" of the socket ends whose peer is one of our ports. */
  private static boolean ours(String address, int port) {
    return ourPeers.contains(address + " " + port);
  }

  private static Set<String> fromItems(List<NetlinkStatisticsRecorder.Item> items) {
    Set<String> ends = new TreeSet<>();
    for (NetlinkStatisticsRecorder.Item item : items) {
      if (ours(item.address, item.port)) {
        assertTrue("twice: " + item.address + " " + item.port,
            ends.add(item.address + " " + item.port + " " + item.totalRetransmits));
        assertTrue(item.rtoMicros > 0);
      }
    }
    return ends;
  }

  private static final Pattern SS_PEER = Pattern.compile("^\\S+\\s+\\S+\\s+\\S+\\s+(\\S+):(\\d+)");
  private static final Pattern SS_RETRANS = Pattern.compile("retrans:(\\d+)/(\\d+)");

  /**
   * "address port retransmits" of every socket end ss(8) lists: the timeouts outstanding
   * (`current`) or the total count.
   */
  private static List<String> ssEnds(boolean current) throws Exception {
    Process ss = new ProcessBuilder("ss", "-tinH", "state", "established").start();
    List<String> lines = new ArrayList<>(Arrays.asList(
        new String(ss.getInputStream().readAllBytes(), StandardCharsets.UTF_8).split("\n")));
    assertEquals(0, ss.waitFor());
    List<String> ends = new ArrayList<>();
    for (int i = 0; i < lines.size(); ++i) {
      Matcher peer = SS_PEER.matcher(lines.get(i));
      if (!peer.find()) continue;
      String address = peer.group(1).replace("[", "").replace("]", "");
      long retransmits = 0;
      if (i + 1 < lines.size() && !SS_PEER.matcher(lines.get(i + 1)).find()) {
        Matcher retrans = SS_RETRANS.matcher(lines.get(i + 1));
        if (retrans.find()) retransmits = Long.parseLong(retrans.group(current ? 1 : 2));
      }
      ends.add(address + " " + peer.group(2) + " " + retransmits);
    }
    return ends;
  }

  private static Set<String> fromSs() throws Exception {
    Set<String> ends = new TreeSet<>();
    for (String end : ssEnds(false)) {
      String[] fields = end.split(" ");
      if (ours(fields[0], Integer.parseInt(fields[1]))) ends.add(end);
    }
    return ends;
  }

  /**
   * Triggers until the service takes the request: the previous refresh may still be finishing
   * after its end mark, and a declined request gets no callback. A request counts as taken once
   * it delivers anything; until then it is repeated each second (a repeat while it runs is
   * declined and changes nothing).
   */
  static void start(NetlinkStatisticsRecorder recorder, boolean onlyRetransmit)
      throws Exception {
    do {
      assertTrue(onlyRetransmit ? Bridge.triggerNetlinkStatisticsOnlyRetransmit(recorder)
                                : Bridge.triggerNetlinkStatistics(recorder));
    } while (!recorder.endEntered.await(1, TimeUnit.SECONDS) && recorder.itemsCopy().isEmpty());
  }

  private static NetlinkStatisticsRecorder refreshed(boolean onlyRetransmit) throws Exception {
    NetlinkStatisticsRecorder recorder = new NetlinkStatisticsRecorder();
    start(recorder, onlyRetransmit);
    recorder.ended.await();
    return recorder;
  }

  @Test
  public void deliversEverySocketEndAsSsShowsItThenOneEndMark() throws Exception {
    Set<String> before = fromSs();
    NetlinkStatisticsRecorder recorder = refreshed(false);
    Set<String> after = fromSs();
    Set<String> expected = new TreeSet<>(Arrays.asList(
        "127.0.0.1 " + v4Port + " 0",
        "127.0.0.1 " + pythonClientPort + " 0",
        "::ffff:127.0.0.1 " + v4Port + " 0",
        "127.0.0.1 " + javaToV4.getLocalPort() + " 0",
        "::1 " + v6Port + " 0",
        "::1 " + javaToV6.getLocalPort() + " 0"));
    assertEquals(expected, before);
    assertEquals(before, after);
    assertEquals(expected, fromItems(recorder.itemsCopy()));
    synchronized (recorder) {
      assertEquals(1, recorder.ends);
    }
    // The receiving thread leaves the JVM after the end mark.
    Thread thread;
    synchronized (recorder) {
      thread = recorder.endThread;
    }
    thread.join(120_000);
    assertFalse(thread.isAlive());
  }

  @Test
  public void onlyRetransmitLeavesOutQuietConnectionsButEnds() throws Exception {
    NetlinkStatisticsRecorder recorder = refreshed(true);
    assertEquals(new TreeSet<String>(), fromItems(recorder.itemsCopy()));
    for (NetlinkStatisticsRecorder.Item item : recorder.itemsCopy()) {
      assertTrue(item.retransmits != 0);
    }
    synchronized (recorder) {
      assertEquals(1, recorder.ends);
    }
  }

  /** Runs `command`; its exit status, with its output (standard error included) in `output`. */
  private static int run(StringBuilder output, String... command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    output.append(new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
    return process.waitFor();
  }

  private static final int NFTABLES_UNUSABLE = 77;

  /**
   * A connection whose packets an nftables rule drops for a while retransmits and is the one
   * socket end of ours the retransmit-only refresh delivers. Runs in a child JVM inside a network
   * namespace of its own, so the rule and the connections touch nothing of the host.
   */
  @Test
  public void onlyRetransmitDeliversAConnectionWhosePacketsAreDropped() throws Exception {
    StringBuilder output = new StringBuilder();
    String namespace = "kelvane-retransmit-" + ProcessHandle.current().pid();
    boolean created = run(output, "ip", "netns", "add", namespace) == 0;
    if (!created) System.err.println("skipped: cannot create a network namespace: " + output);
    assumeTrue("cannot create a network namespace", created);
    try {
      assertEquals(output.toString(), 0,
          run(output, "ip", "netns", "exec", namespace, "ip", "link", "set", "lo", "up"));
      String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
      output.setLength(0);
      int status = run(output, "ip", "netns", "exec", namespace, java, "-Xcheck:jni",
          "-Dkelvane.library=" + System.getProperty("kelvane.library"),
          "-cp", System.getProperty("java.class.path"), BridgeNetlinkTest.class.getName());
      System.out.print(output);
      if (status == NFTABLES_UNUSABLE) {
        System.err.println("skipped: nft cannot add a rule in a network namespace");
      }
      assumeTrue("nft cannot add a rule in a network namespace", status != NFTABLES_UNUSABLE);
      assertEquals(output.toString(), 0, status);
      assertTrue(output.toString(), output.toString().contains("retransmitting end delivered"));
    } finally {
      run(new StringBuilder(), "ip", "netns", "delete", namespace);
    }
  }

  /** Applies nftables commands `script`; false, printing why, when nft fails or is missing. */
  private static boolean nft(String script) throws Exception {
    StringBuilder output = new StringBuilder();
    Process process;
    try {
      process = new ProcessBuilder("nft", "-f", "-").redirectErrorStream(true).start();
    } catch (java.io.IOException e) {
      System.out.println("nft: " + e);
      return false;
    }
    process.getOutputStream().write(script.getBytes(StandardCharsets.UTF_8));
    process.getOutputStream().close();
    output.append(new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
    int status = process.waitFor();
    if (status != 0) System.out.println("nft " + script + ": " + output);
    return status == 0;
  }

  private static boolean isLoopbackV4(String address) {
    return address.equals("127.0.0.1") || address.equals("::ffff:127.0.0.1");
  }

  /** The ports of the retransmit-only items of ours (peer 127.0.0.1 at one of `ports`). */
  private static Set<Integer> retransmittingPorts(NetlinkStatisticsRecorder recorder,
      Set<Integer> ports) {
    Set<Integer> found = new TreeSet<>();
    for (NetlinkStatisticsRecorder.Item item : recorder.itemsCopy()) {
      assertTrue(item.retransmits != 0);
      if (isLoopbackV4(item.address) && ports.contains(item.port)) {
        assertTrue(item.totalRetransmits >= item.retransmits);
        found.add(item.port);
      }
    }
    synchronized (recorder) {
      assertEquals(1, recorder.ends);
    }
    return found;
  }

  /**
   * The child JVM of the test above, inside its namespace: two connections, each to a server
   * of its own, carry a byte; the rule drops what arrives for the first server until the
   * retransmit-only refresh has delivered that end, then goes, and the byte arrives.
   */
  public static void main(String[] args) throws Exception {
    NativeProbe.loadLibrary();
    InetAddress loopback = InetAddress.getByName("127.0.0.1");
    try (ServerSocket droppedServer = new ServerSocket(0, 4, loopback);
         ServerSocket quietServer = new ServerSocket(0, 4, loopback);
         Socket dropped = new Socket(loopback, droppedServer.getLocalPort());
         Socket quiet = new Socket(loopback, quietServer.getLocalPort());
         Socket droppedAccepted = droppedServer.accept();
         Socket quietAccepted = quietServer.accept()) {
      int droppedPort = droppedServer.getLocalPort();
      Set<Integer> ours = new TreeSet<>(Arrays.asList(droppedPort, quietServer.getLocalPort(),
          dropped.getLocalPort(), quiet.getLocalPort()));
      // Dropped on arrival, not on the way out: a send that fails locally is no retransmit
      // but a probe.
      // A table of this process's own: another run of this test elsewhere on the machine must
      // neither see nor delete it.
      String table = "kelvane_drop_" + ProcessHandle.current().pid();
      if (!nft("add table inet " + table + "\n"
          + "add chain inet " + table + " input { type filter hook input priority 0; }\n"
          + "add rule inet " + table + " input tcp dport " + droppedPort + " drop\n")) {
        System.exit(NFTABLES_UNUSABLE);
      }
      quiet.getOutputStream().write(1);
      assertEquals(1, quietAccepted.getInputStream().read());
      dropped.getOutputStream().write(2);

      // The dropped byte's timeouts start after the first RTO; poll until it is delivered.
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
      Set<Integer> found = new TreeSet<>();
      while (found.isEmpty()) {
        assertTrue("no retransmitting end within 120 s", System.nanoTime() < deadline);
        found = retransmittingPorts(refreshed(true), ours);
      }
      // Only the dropped end; the quiet connection and the server ends are left out.
      assertEquals(new TreeSet<>(Arrays.asList(droppedPort)), found);
      // ss agrees while the rule holds: that end alone has timeouts outstanding.
      for (String end : ssEnds(true)) {
        String[] fields = end.split(" ");
        if (!isLoopbackV4(fields[0]) || !ours.contains(Integer.parseInt(fields[1]))) continue;
        boolean droppedEnd = Integer.parseInt(fields[1]) == droppedPort;
        assertEquals(end, droppedEnd, Long.parseLong(fields[2]) != 0);
      }

      assertTrue(nft("delete table inet " + table + "\n"));
      assertEquals(2, droppedAccepted.getInputStream().read());
      // Acknowledged: the end leaves the retransmit-only refresh.
      deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
      while (!found.isEmpty()) {
        assertTrue("still retransmitting after 120 s", System.nanoTime() < deadline);
        found = retransmittingPorts(refreshed(true), ours);
      }
      System.out.println("retransmitting end delivered");
    }
    System.exit(0);
  }

  /**
   * A child JVM that exits while a refresh's end mark is still running on a library thread:
   * the handler's end method never returns.
   */
  public static final class ExitDuringEndMark {
    public static void main(String[] args) throws Exception {
      NativeProbe.loadLibrary();
      NetlinkStatisticsRecorder held = new NetlinkStatisticsRecorder(0, new CountDownLatch(1));
      start(held, false);
      held.endEntered.await();
      System.exit(0);
    }
  }

  @Test
  public void theProcessExitsWhileAHandlerIsStillRunning() throws Exception {
    String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    Process child = new ProcessBuilder(java, "-Xcheck:jni",
        "-Dkelvane.library=" + System.getProperty("kelvane.library"),
        "-cp", System.getProperty("java.class.path"), ExitDuringEndMark.class.getName())
        .inheritIO().start();
    // Only a bound against a hang: the exit itself takes a moment.
    boolean exited = child.waitFor(120, TimeUnit.SECONDS);
    if (!exited) child.destroyForcibly().waitFor();
    assertTrue("the JVM did not end within 120 s of System.exit", exited);
    assertEquals(0, child.exitValue());
  }

  /** Has the item method only. */
  public static final class WithoutEnd {
    public int calls;

    public void handleNetlinkStatistics(String address, int port, int retransmits,
        long totalRetransmits, long rtoMicros, long rttMicros, long deliveryRate) {
      ++calls;
    }
  }

  @Test
  public void incompleteOrNullHandlersStartNothing() throws Exception {
    WithoutEnd handler = new WithoutEnd();
    assertFalse(Bridge.triggerNetlinkStatistics(handler));
    assertFalse(Bridge.triggerNetlinkStatisticsOnlyRetransmit(handler));
    assertFalse(Bridge.triggerNetlinkStatistics(new Object()));
    assertFalse(Bridge.triggerNetlinkStatistics(null));
    assertFalse(Bridge.triggerNetlinkStatisticsOnlyRetransmit(null));
    // A full refresh runs after them: had they started one, its items would come first.
    refreshed(false);
    assertEquals(0, handler.calls);
  }

  private static WeakReference<NetlinkStatisticsRecorder> triggerDeclined(
      ReferenceQueue<NetlinkStatisticsRecorder> queue) {
    NetlinkStatisticsRecorder declined = new NetlinkStatisticsRecorder();
    assertTrue(Bridge.triggerNetlinkStatistics(declined));
    assertTrue(Bridge.triggerNetlinkStatisticsOnlyRetransmit(declined));
    return new WeakReference<>(declined, queue);
  }

  @Test
  public void aSecondTriggerDuringARefreshIsDeclinedAndReleased() throws Exception {
    CountDownLatch gate = new CountDownLatch(1);
    NetlinkStatisticsRecorder first = new NetlinkStatisticsRecorder(0, gate);
    start(first, false);
    first.endEntered.await();
    ReferenceQueue<NetlinkStatisticsRecorder> queue = new ReferenceQueue<>();
    WeakReference<NetlinkStatisticsRecorder> declined = triggerDeclined(queue);
    gate.countDown();
    first.ended.await();
    // Nothing holds the declined handler any more: a few collections enqueue its reference.
    Reference<?> cleared = null;
    for (int i = 0; i < 20 && cleared == null; ++i) {
      System.gc();
      cleared = queue.remove(500);
    }
    assertSame(declined, cleared);
    assertNull(declined.get());
    // The next refresh is accepted and is the only other one that ends.
    refreshed(false);
    synchronized (first) {
      assertEquals(1, first.ends);
    }
  }

  @Test
  public void aThrowingHandlerStillGetsTheRestAndTheEndMark() throws Exception {
    NetlinkStatisticsRecorder thrower = new NetlinkStatisticsRecorder(3, new CountDownLatch(0));
    start(thrower, false);
    thrower.ended.await();
    List<NetlinkStatisticsRecorder.Item> items = thrower.itemsCopy();
    // Our six socket ends are among them, whichever came third.
    assertEquals(6, fromItems(items).size());
    assertTrue(items.size() >= 6);
    synchronized (thrower) {
      assertEquals(1, thrower.ends);
    }
  }
}
