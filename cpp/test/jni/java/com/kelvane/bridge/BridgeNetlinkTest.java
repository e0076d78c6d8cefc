package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.NativeProbe;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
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
  // Two servers and one IPv4 client of python's own; prints the three ports, then waits for
  // its standard input to close.
  private static final String PEERS = String.join("\n",
      "import http.server, socket, sys, threading",
      "class V6(http.server.ThreadingHTTPServer):",
      "    address_family = socket.AF_INET6",
      "h = http.server.BaseHTTPRequestHandler",
      "v4 = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)",
      "v6 = V6(('::1', 0), h)",
      "for s in (v4, v6): threading.Thread(target=s.serve_forever, daemon=True).start()",
      "c = socket.create_connection(('127.0.0.1', v4.server_address[1]))",
      "print(v4.server_address[1], v6.server_address[1], c.getsockname()[1], flush=True)",
      "sys.stdin.read()");

  private static Process peers;
  private static Socket javaToV4;
  private static Socket javaToV6;
  private static int v4Port;
  private static int v6Port;
  private static int pythonClientPort;
  private static Set<Integer> ports;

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
    javaToV4 = new Socket();
    javaToV4.connect(new InetSocketAddress("127.0.0.1", v4Port));
    javaToV6 = new Socket();
    javaToV6.connect(new InetSocketAddress("::1", v6Port));
    ports = new HashSet<>(Arrays.asList(v4Port, v6Port, pythonClientPort,
        javaToV4.getLocalPort(), javaToV6.getLocalPort()));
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
    return ports.contains(port)
        && (address.equals("127.0.0.1") || address.equals("::1")
            || address.equals("::ffff:127.0.0.1"));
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
  private static final Pattern SS_RETRANS = Pattern.compile("retrans:\\d+/(\\d+)");

  private static Set<String> fromSs() throws Exception {
    Process ss = new ProcessBuilder("ss", "-tinH", "state", "established").start();
    List<String> lines = new ArrayList<>(Arrays.asList(
        new String(ss.getInputStream().readAllBytes(), StandardCharsets.UTF_8).split("\n")));
    assertEquals(0, ss.waitFor());
    Set<String> ends = new TreeSet<>();
    for (int i = 0; i < lines.size(); ++i) {
      Matcher peer = SS_PEER.matcher(lines.get(i));
      if (!peer.find()) continue;
      String address = peer.group(1).replace("[", "").replace("]", "");
      int port = Integer.parseInt(peer.group(2));
      long retransmits = 0;
      if (i + 1 < lines.size() && !SS_PEER.matcher(lines.get(i + 1)).find()) {
        Matcher retrans = SS_RETRANS.matcher(lines.get(i + 1));
        if (retrans.find()) retransmits = Long.parseLong(retrans.group(1));
      }
      if (ours(address, port)) ends.add(address + " " + port + " " + retransmits);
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
