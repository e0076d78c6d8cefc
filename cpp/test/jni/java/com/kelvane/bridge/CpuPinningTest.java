package com.kelvane.bridge;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;

import com.google.protobuf.DescriptorProtos;
import com.kelvane.proto.JNI;
import com.kelvane.testing.NativeProbe;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.BeforeClass;
import org.junit.Test;

/** CpuPinning against the kernel's own view: /proc, chrt, taskset, setpriv, lscpu, protoc. */
public class CpuPinningTest {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private interface Body {
    void run() throws Exception;
  }

  /** Runs `body` on a thread of its own: pinning and scheduling stay off the test's thread. */
  private static void onNewThread(Body body) throws Exception {
    AtomicReference<Throwable> failure = new AtomicReference<>();
    Thread thread = new Thread(() -> {
      try {
        body.run();
      } catch (Throwable t) {
        failure.set(t);
      }
    });
    thread.start();
    thread.join();
    if (failure.get() instanceof Exception) {
      throw (Exception) failure.get();
    }
    if (failure.get() != null) {
      throw new AssertionError(failure.get());
    }
  }

  private static String run(List<String> command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    ByteArrayOutputStream output = new ByteArrayOutputStream();
    process.getInputStream().transferTo(output);
    String text = output.toString(StandardCharsets.UTF_8);
    assertEquals(command + ": " + text, 0, process.waitFor());
    return text;
  }

  /** The command that runs CpuPinningChild `mode` in a JVM, after `prefix`. */
  private static List<String> child(String mode, String... prefix) {
    List<String> command = new ArrayList<>(Arrays.asList(prefix));
    command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator
        + "java");
    command.add("-Dkelvane.library=" + System.getProperty("kelvane.library"));
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    command.add(CpuPinningChild.class.getName());
    command.add(mode);
    return command;
  }

  /** The answer in the child's output (which also holds any log lines). */
  private static String answer(String output) {
    for (String line : output.split("\n")) {
      if (line.startsWith("=")) {
        return line.substring(1);
      }
    }
    throw new AssertionError("no answer in: " + output);
  }

  private static String threadTaskId() throws IOException {
    return Path.of("/proc/thread-self").toRealPath().getFileName().toString();
  }

  @Test
  public void pinningAcceptsExistingCoresOnly() throws Exception {
    int[] usable = CpuPinning.getAvailableCores();
    assertTrue(usable.length > 0);
    for (int i = 1; i < usable.length; i++) {
      assertTrue(usable[i - 1] < usable[i]);
    }
    onNewThread(() -> {
      assertFalse(CpuPinning.pinToCore(-1));
      assertFalse(CpuPinning.pinToCore(99999));
      assertFalse(CpuPinning.pinToCores(new int[0]));
      assertFalse(CpuPinning.pinToCores(new int[] {-3, 99999}));
      assertArrayEquals(usable, CpuPinning.getAvailableCores());
      int last = usable[usable.length - 1];
      assertTrue(CpuPinning.pinToCores(new int[] {last, 99999}));
      assertArrayEquals(new int[] {last}, CpuPinning.getAvailableCores());
      assertTrue(CpuPinning.pinToCore(usable[0]));
      assertArrayEquals(new int[] {usable[0]}, CpuPinning.getAvailableCores());
      try {
        CpuPinning.pinToCores(null);
        fail("no exception");
      } catch (IllegalArgumentException expected) {
        assertArrayEquals(new int[] {usable[0]}, CpuPinning.getAvailableCores());
      }
    });
    assertArrayEquals(usable, CpuPinning.getAvailableCores());
  }

  @Test
  public void availableCoresFollowTaskset() throws Exception {
    int[] usable = CpuPinning.getAvailableCores();
    assumeTrue("CPU 1 is not ours", Arrays.stream(usable).anyMatch(cpu -> cpu == 1));
    assertEquals("[1]", answer(run(child("cores", "taskset", "-c", "1"))));
  }

  @Test
  public void threadNamesKeepTheirFirstFifteenBytes() throws Exception {
    onNewThread(() -> {
      assertEquals(0, CpuPinning.setNativeThreadName("abcdefghijklmnopqrst"));
      assertEquals("abcdefghijklmno\n", Files.readString(Path.of("/proc/thread-self/comm")));
      assertEquals(0, CpuPinning.setNativeThreadName("short"));
      assertEquals("short\n", Files.readString(Path.of("/proc/thread-self/comm")));
      try {
        CpuPinning.setNativeThreadName(null);
        fail("no exception");
      } catch (IllegalArgumentException expected) {
        assertEquals("short\n", Files.readString(Path.of("/proc/thread-self/comm")));
      }
    });
  }

  /** Field 19 of the thread's stat line: its nice level. */
  private static int niceLevel() throws IOException {
    String stat = Files.readString(Path.of("/proc/thread-self/stat"));
    String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
    return Integer.parseInt(fields[16]);
  }

  @Test
  public void schedulingAndNiceLevelReachTheKernel() throws Exception {
    onNewThread(() -> {
      // Raising the nice level needs no privilege: 3, then 5 as the fallback below.
      assertEquals(0, CpuPinning.setPriority(3));
      assertEquals(3, niceLevel());
      assertEquals(22, CpuPinning.setScheduling(12345, 0));  // EINVAL
      assertEquals(22, CpuPinning.setScheduling(0, 50));  // SCHED_OTHER takes priority 0 only
      int result = CpuPinning.trySetRTPriority(10, 5);
      String tid = threadTaskId();
      String chrt = run(List.of("chrt", "-p", tid));
      if (result == 0) {
        assertTrue(chrt, chrt.contains("policy: SCHED_RR"));
        assertTrue(chrt, chrt.contains("priority: 10"));
        assertEquals(0, CpuPinning.setScheduling(0, 0));
      } else {
        // Without the right to real-time scheduling the nice level is the fallback.
        assertEquals(-1, result);
        assertEquals(5, niceLevel());
      }
      assertTrue(run(List.of("chrt", "-p", tid)).contains("policy: SCHED_OTHER"));
    });
  }

  @Test
  public void realTimeFallsBackToTheNiceLevelForAnUnprivilegedUser() throws Exception {
    assumeTrue("needs root to change user", "root".equals(System.getProperty("user.name")));
    // The child runs as nobody: a build tree under a private directory is out of its reach.
    String classes = new File(CpuPinningChild.class.getProtectionDomain().getCodeSource()
        .getLocation().toURI()).getPath();
    Process probe = new ProcessBuilder("setpriv", "--reuid=nobody", "--regid=nogroup",
        "--clear-groups", "test", "-r", System.getProperty("kelvane.library"), "-a", "-r",
        classes + "/com/kelvane/bridge/CpuPinningChild.class").start();
    assumeTrue("user nobody cannot read the test's library and classes", probe.waitFor() == 0);
    String output = run(child("rt", "setpriv", "--reuid=nobody", "--regid=nogroup",
        "--clear-groups"));
    List<String> lines = Arrays.asList(output.strip().split("\n"));
    int at = lines.indexOf("=-1");
    assertTrue(output, at >= 0);
    assertTrue(output, lines.subList(at + 1, lines.size()).stream().anyMatch(
        line -> line.contains("Failed to set RT priority 10 but succeeded to set nice level 5")));
  }

  /** The descriptor of the socket whose /proc/net/tcp (or tcp6) entry has these ports. */
  private static int socketDescriptor(int localPort, int remotePort) throws IOException {
    String local = String.format(":%04X", localPort);
    String remote = String.format(":%04X", remotePort);
    String inode = null;
    for (String table : new String[] {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      for (String line : Files.readAllLines(Path.of(table))) {
        String[] fields = line.trim().split("\\s+");
        if (fields.length > 9 && fields[1].endsWith(local) && fields[2].endsWith(remote)) {
          inode = fields[9];
        }
      }
    }
    assertNotEquals(null, inode);
    try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
      for (Path descriptor : (Iterable<Path>) descriptors::iterator) {
        try {
          if (Files.readSymbolicLink(descriptor).toString().equals("socket:[" + inode + "]")) {
            return Integer.parseInt(descriptor.getFileName().toString());
          }
        } catch (IOException gone) {
          // The listing's own descriptor, closed meanwhile.
        }
      }
    }
    throw new AssertionError("no descriptor for socket inode " + inode);
  }

  private static int anyPipeDescriptor() throws IOException {
    try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
      for (Path descriptor : (Iterable<Path>) descriptors::iterator) {
        try {
          if (Files.readSymbolicLink(descriptor).toString().startsWith("pipe:")) {
            return Integer.parseInt(descriptor.getFileName().toString());
          }
        } catch (IOException gone) {
          // As above.
        }
      }
    }
    throw new AssertionError("no pipe");
  }

  @Test
  public void incomingCoreOfALoopbackSocketAndOfAPipe() throws Exception {
    Pipe pipe = Pipe.open();
    try (ServerSocketChannel server = ServerSocketChannel.open();
         Pipe.SourceChannel source = pipe.source();
         Pipe.SinkChannel sink = pipe.sink()) {
      server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
      try (SocketChannel client = SocketChannel.open(server.getLocalAddress());
           SocketChannel accepted = server.accept()) {
        client.write(ByteBuffer.wrap(new byte[] {1, 2, 3}));
        ByteBuffer received = ByteBuffer.allocate(3);
        while (received.hasRemaining()) {
          accepted.read(received);
        }
        int serverPort = ((InetSocketAddress) server.getLocalAddress()).getPort();
        int clientPort = ((InetSocketAddress) client.getLocalAddress()).getPort();
        int cpu = CpuPinning.getIncomingCoreForSocket(socketDescriptor(serverPort, clientPort));
        int[] usable = CpuPinning.getAvailableCores();
        assertTrue(cpu + " in " + Arrays.toString(usable),
            Arrays.stream(usable).anyMatch(c -> c == cpu));
      }
      assertTrue(source.isOpen() && sink.isOpen());
      assertEquals(-1, CpuPinning.getIncomingCoreForSocket(anyPipeDescriptor()));
      assertEquals(-1, CpuPinning.getIncomingCoreForSocket(-1));
    }
  }

  /** `bytes` decoded by protoc with the CpuInfo schema the Java classes were built from. */
  private static String protocDecode(byte[] bytes) throws Exception {
    Path schema = Files.createTempFile("kelvane-cpuinfo", ".pb");
    Path message = Files.createTempFile("kelvane-cpuinfo", ".bin");
    try {
      Files.write(schema, DescriptorProtos.FileDescriptorSet.newBuilder()
                              .addFile(JNI.CpuInfo.getDescriptor().getFile().toProto())
                              .build()
                              .toByteArray());
      Files.write(message, bytes);
      String file = JNI.CpuInfo.getDescriptor().getFile().getName();
      Process protoc = new ProcessBuilder("protoc", "--descriptor_set_in=" + schema,
          "--decode=kelvane.jni.CpuInfo", file)
                           .redirectInput(message.toFile())
                           .redirectErrorStream(true)
                           .start();
      ByteArrayOutputStream output = new ByteArrayOutputStream();
      protoc.getInputStream().transferTo(output);
      String text = output.toString(StandardCharsets.UTF_8);
      assertEquals(text, 0, protoc.waitFor());
      return text;
    } finally {
      Files.delete(schema);
      Files.delete(message);
    }
  }

  private static int lscpuCount(String lscpu, String label) {
    for (String line : lscpu.split("\n")) {
      if (line.startsWith(label)) {
        return Integer.parseInt(line.substring(label.length()).trim());
      }
    }
    throw new AssertionError("lscpu has no " + label);
  }

  @Test
  public void cpuInfoOfThisHostAgreesWithLscpuAndProtoc() throws Exception {
    byte[] bytes = CpuPinning.nativeGetCpuInfo();
    JNI.CpuInfo info = JNI.CpuInfo.parseFrom(bytes);
    assertTrue(info.hasVendor());
    assertTrue(info.hasModel());
    String lscpu = run(List.of("lscpu"));
    assertEquals(lscpuCount(lscpu, "Socket(s):"), info.getNumberOfSockets());
    assertEquals(lscpuCount(lscpu, "Core(s) per socket:"), info.getNumberOfCoresPerSocket());
    assertEquals(lscpuCount(lscpu, "Thread(s) per core:"), info.getNumberOfThreadsPerCore());
    String decoded = protocDecode(bytes);
    assertTrue(decoded, decoded.contains("number_of_sockets: " + info.getNumberOfSockets()));
    assertTrue(decoded, decoded.contains("vendor: \""));
  }

  /**
   * A sysfs cpu tree of 2 sockets x 8 cores x 2 threads, each socket with one L3 cache, whose
   * CPU `brokenCacheCpu` (if any) has a cache description that does not parse.
   */
  private static void writeFakeTopology(Path root, int brokenCacheCpu) throws IOException {
    Files.writeString(root.resolve("online"), "0-31\n");
    for (int cpu = 0; cpu < 32; cpu++) {
      int socket = cpu / 16;
      Path topology = Files.createDirectories(root.resolve("cpu" + cpu + "/topology"));
      Files.writeString(topology.resolve("physical_package_id"), socket + "\n");
      Files.writeString(topology.resolve("core_id"), ((cpu % 16) / 2) + "\n");
      Path cache = Files.createDirectories(root.resolve("cpu" + cpu + "/cache/index3"));
      Files.writeString(cache.resolve("level"), "3\n");
      Files.writeString(cache.resolve("id"), (socket + 40) + "\n");
      Files.writeString(cache.resolve("shared_cpu_list"),
          cpu == brokenCacheCpu ? "0-x\n" : socket == 0 ? "0-15\n" : "16-31\n");
    }
  }

  /** nativeGetCpuInfo of a child JVM that sees `tree` as /sys/devices/system/cpu. */
  private static JNI.CpuInfo cpuInfoOver(Path tree) throws Exception {
    String output = run(child("cpuinfo", "unshare", "-m", "sh", "-c",
        "mount --bind \"$0\" /sys/devices/system/cpu && exec \"$@\"", tree.toString()));
    byte[] bytes = HexFormat.of().parseHex(answer(output));
    assertTrue(protocDecode(bytes).contains("vendor: \""));
    return JNI.CpuInfo.parseFrom(bytes);
  }

  private static void deleteTree(Path root) throws IOException {
    try (Stream<Path> paths = Files.walk(root)) {
      List<Path> all = new ArrayList<>(paths.toList());
      Collections.reverse(all);
      for (Path path : all) {
        Files.delete(path);
      }
    }
  }

  @Test
  public void cpuInfoOfAFakeTopologyAndOfNone() throws Exception {
    assumeTrue("needs root to mount", "root".equals(System.getProperty("user.name")));
    Path fake = Files.createTempDirectory("kelvane-cpus");
    Path empty = Files.createTempDirectory("kelvane-nocpus");
    Path brokenCache = Files.createTempDirectory("kelvane-badcache");
    try {
      writeFakeTopology(fake, -1);
      writeFakeTopology(brokenCache, 20);
      JNI.CpuInfo info = cpuInfoOver(fake);
      assertEquals(2, info.getNumberOfSockets());
      assertEquals(8, info.getNumberOfCoresPerSocket());
      assertEquals(2, info.getNumberOfThreadsPerCore());
      List<Integer> expected = new ArrayList<>();
      for (int cpu = 0; cpu < 32; cpu++) {
        expected.add(cpu < 16 ? 40 : 41);
      }
      assertEquals(expected, info.getCoreIdToL3CacheIdList());

      JNI.CpuInfo unparsableCache = cpuInfoOver(brokenCache);
      assertEquals(2, unparsableCache.getNumberOfSockets());
      assertEquals(0, unparsableCache.getCoreIdToL3CacheIdCount());

      JNI.CpuInfo none = cpuInfoOver(empty);
      assertEquals(0, none.getNumberOfSockets());
      assertEquals(0, none.getNumberOfCoresPerSocket());
      assertEquals(0, none.getNumberOfThreadsPerCore());
      assertEquals(0, none.getCoreIdToL3CacheIdCount());
    } finally {
      deleteTree(fake);
      deleteTree(empty);
      deleteTree(brokenCache);
    }
  }
}
