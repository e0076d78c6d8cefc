package com.kelvane.bridge;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.DirectIoProbe;
import com.kelvane.testing.NativeProbe;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.After;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * DirectIoFile on a file of the build tree's file system (which takes O_DIRECT) and on tmpfs,
 * checked against the file's bytes, stat(1) and strace(1).
 */
public class DirectIoFileTest {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0100;
  private static final int O_DIRECT = 040000;
  private static final int BLOCK = 4096;

  private Path dir;
  private Path file;
  private int fd = -1;

  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  @Before
  public void openFile() throws IOException {
    // The working directory is in the build tree (ext4), unlike /tmp on some hosts.
    dir = Files.createTempDirectory(Paths.get("").toAbsolutePath(), "direct-io-");
    file = dir.resolve("data");
    fd = DirectIoFile.nativeOpen(file.toString(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    assertTrue("open: " + fd, fd >= 0);
  }

  @After
  public void removeFile() throws IOException {
    if (fd >= 0) assertEquals(0, DirectIoFile.nativeClose(fd));
    DirectIoProbe.reportZeroWrites(-1);
    for (File f : dir.toFile().listFiles()) Files.delete(f.toPath());
    Files.delete(dir);
  }

  private static byte[] randomBytes(int size, long seed) {
    byte[] bytes = new byte[size];
    new Random(seed).nextBytes(bytes);
    return bytes;
  }

  private static ByteBuffer aligned(byte[] contents) {
    ByteBuffer buffer = DirectIoFile.allocateDirectAligned(contents.length, BLOCK);
    assertNotNull(buffer);
    buffer.put(contents).clear();
    return buffer;
  }

  private static byte[] bytesOf(ByteBuffer buffer, int from, int to) {
    byte[] bytes = new byte[to - from];
    buffer.duplicate().position(from).limit(to);
    for (int i = from; i < to; ++i) bytes[i - from] = buffer.get(i);
    return bytes;
  }

  private static String run(String... command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(output, 0, process.waitFor());
    return output.trim();
  }

  @Test
  public void directTransfersRoundTripAndReadStopsAtTheEnd() throws Exception {
    byte[] contents = randomBytes(4 * BLOCK, 1);
    assertEquals(4 * BLOCK, DirectIoFile.pwrite(fd, aligned(contents), 0, 4 * BLOCK, 0));
    assertArrayEquals(contents, Files.readAllBytes(file));
    assertEquals(4 * BLOCK, DirectIoFile.nativeStatSize(fd));

    // Buffered reads see any range; over the end they give what is there, then 0.
    int plain = DirectIoFile.nativeOpen(file.toString(), O_RDONLY, 0);
    assertTrue(plain >= 0);
    try {
      ByteBuffer into = ByteBuffer.allocateDirect(3 * BLOCK);
      Object[][] reads = {
          // position, limit, file offset, expected result
          {0, 3 * BLOCK, 2L * BLOCK, (long) 2 * BLOCK},
          {0, BLOCK, 4L * BLOCK, 0L},
          {0, BLOCK, 9L * BLOCK, 0L},
          {5, 5, 0L, 0L},
          {7, 107, 10L, 100L},
      };
      for (Object[] c : reads) {
        int position = (Integer) c[0];
        int limit = (Integer) c[1];
        long offset = (Long) c[2];
        long expected = (Long) c[3];
        assertEquals(Arrays.toString(c), expected,
            DirectIoFile.pread(plain, into, position, limit, offset));
        int from = (int) Math.min(offset, contents.length);
        assertArrayEquals(Arrays.toString(c),
            Arrays.copyOfRange(contents, from, from + (int) expected),
            bytesOf(into, position, position + (int) expected));
      }
    } finally {
      assertEquals(0, DirectIoFile.nativeClose(plain));
    }

    ByteBuffer back = aligned(new byte[4 * BLOCK]);
    assertEquals(4 * BLOCK, DirectIoFile.pread(fd, back, 0, 4 * BLOCK, 0));
    assertArrayEquals(contents, bytesOf(back, 0, 4 * BLOCK));
    // O_DIRECT holds the kernel's alignment rule: the kernel's -22, passed on.
    assertEquals(-22, DirectIoFile.pread(fd, back, 1, BLOCK + 1, 0));
  }

  @Test
  public void preadvFillsBothRangesInOrder() throws Exception {
    byte[] contents = randomBytes(300, 2);
    Files.write(file, contents);
    // Buffered: the ranges below are not aligned for O_DIRECT.
    int plain = DirectIoFile.nativeOpen(file.toString(), O_RDONLY, 0);
    assertTrue(plain >= 0);
    ByteBuffer first = ByteBuffer.allocateDirect(100);
    ByteBuffer second = ByteBuffer.allocateDirect(400);
    Object[][] cases = {
        // position1, limit1, position2, limit2, file offset, expected
        {10, 60, 5, 105, 0L, 150L},
        {20, 20, 0, 50, 100L, 50L},
        {0, 100, 0, 400, 0L, 300L},
        {0, 100, 0, 400, 250L, 50L},
    };
    for (Object[] c : cases) {
      int p1 = (Integer) c[0], l1 = (Integer) c[1], p2 = (Integer) c[2], l2 = (Integer) c[3];
      int offset = (int) (long) (Long) c[4];
      long expected = (Long) c[5];
      String name = Arrays.toString(c);
      assertEquals(name, expected,
          DirectIoFile.preadv(plain, first, p1, l1, second, p2, l2, offset));
      int inFirst = (int) Math.min(expected, l1 - p1);
      assertArrayEquals(name, Arrays.copyOfRange(contents, offset, offset + inFirst),
          bytesOf(first, p1, p1 + inFirst));
      int inSecond = (int) expected - inFirst;
      assertArrayEquals(name,
          Arrays.copyOfRange(contents, offset + inFirst, offset + inFirst + inSecond),
          bytesOf(second, p2, p2 + inSecond));
    }
    assertEquals(0, DirectIoFile.nativeClose(plain));
  }

  @Test
  public void pwritevWritesEveryRangeInBatchesOfAtMost1024() throws Exception {
    int count = 2500;
    ByteBuffer[] buffers = new ByteBuffer[count];
    int[] positions = new int[count];
    int[] limits = new int[count];
    byte[] expected = new byte[count * 3];
    for (int i = 0; i < count; ++i) {
      buffers[i] = ByteBuffer.allocateDirect(8);
      for (int j = 0; j < 8; ++j) buffers[i].put(j, (byte) (i * 7 + j));
      positions[i] = i % 5;
      limits[i] = positions[i] + 3;
      for (int j = 0; j < 3; ++j) expected[i * 3 + j] = (byte) (i * 7 + positions[i] + j);
    }
    int plain = DirectIoFile.nativeOpen(dir.resolve("ranges").toString(), O_RDWR | O_CREAT, 0644);
    assertTrue(plain >= 0);
    try {
      assertEquals(0, DirectIoFile.pwritev(plain, 0, new ByteBuffer[0], new int[0], new int[0]));
      assertEquals(3L * count, DirectIoFile.pwritev(plain, 5, buffers, positions, limits));
    } finally {
      assertEquals(0, DirectIoFile.nativeClose(plain));
    }
    byte[] written = Files.readAllBytes(dir.resolve("ranges"));
    assertEquals(5 + 3 * count, written.length);
    assertArrayEquals(expected, Arrays.copyOfRange(written, 5, written.length));
  }

  /** Child JVM under strace: one pwritev of 2,500 ranges. */
  public static void main(String[] args) throws Exception {
    NativeProbe.loadLibrary();
    int count = Integer.parseInt(args[1]);
    ByteBuffer[] buffers = new ByteBuffer[count];
    ByteBuffer shared = ByteBuffer.allocateDirect(16);
    Arrays.fill(buffers, shared);
    int[] positions = new int[count];
    int[] limits = new int[count];
    Arrays.fill(limits, 16);
    int target = DirectIoFile.nativeOpen(args[0], O_RDWR | O_CREAT, 0644);
    long result = DirectIoFile.pwritev(target, 0, buffers, positions, limits);
    DirectIoFile.nativeClose(target);
    System.out.println("written " + result);
  }

  @Test
  public void pwritevOf2500RangesMakesThreeSystemCalls() throws Exception {
    Path trace = dir.resolve("trace");
    Path target = dir.resolve("traced");
    String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    List<String> command = new ArrayList<>(Arrays.asList("strace", "-f", "-e", "trace=pwritev",
        "-o", trace.toString(), java, "-Dkelvane.library=" + System.getProperty("kelvane.library"),
        "-cp", System.getProperty("java.class.path"), DirectIoFileTest.class.getName(),
        target.toString(), "2500"));
    assertTrue(run(command.toArray(new String[0])).contains("written " + (16L * 2500)));
    List<Integer> segments = new ArrayList<>();
    Matcher m = Pattern.compile("pwritev\\(\\d+, \\[.*\\], (\\d+), \\d+\\)")
        .matcher(new String(Files.readAllBytes(trace), StandardCharsets.UTF_8));
    while (m.find()) segments.add(Integer.parseInt(m.group(1)));
    assertEquals(Arrays.asList(1024, 1024, 452), segments);
    assertEquals(16L * 2500, Files.size(target));
  }

  @Test
  public void writesThatMakeNoProgressAreEio() {
    ByteBuffer buffer = aligned(new byte[BLOCK]);
    DirectIoProbe.reportZeroWrites(fd);
    assertEquals(-5, DirectIoFile.pwrite(fd, buffer, 0, BLOCK, 0));
    assertEquals(-5, DirectIoFile.pwritev(fd, 0, new ByteBuffer[] {buffer}, new int[] {0},
        new int[] {BLOCK}));
    // An empty range writes nothing and is no error.
    assertEquals(0, DirectIoFile.pwrite(fd, buffer, 9, 9, 0));
  }

  @Test
  public void argumentsOutsideTheBuffersAreRefused() {
    ByteBuffer direct = ByteBuffer.allocateDirect(64);
    ByteBuffer heap = ByteBuffer.allocate(64);
    ByteBuffer[] one = {direct};
    Object[][] cases = {
        {"heap buffer", DirectIoFile.pread(fd, heap, 0, 8, 0)},
        {"heap buffer write", DirectIoFile.pwrite(fd, heap, 0, 8, 0)},
        {"null buffer", DirectIoFile.pwrite(fd, null, 0, 8, 0)},
        {"limit below position", DirectIoFile.pread(fd, direct, 9, 8, 0)},
        {"negative position", DirectIoFile.pwrite(fd, direct, -1, 8, 0)},
        {"limit beyond capacity", DirectIoFile.pread(fd, direct, 0, 65, 0)},
        {"2^31 past the buffer", DirectIoFile.pwrite(fd, direct, 0, 1L << 31, 0)},
        {"preadv heap second", DirectIoFile.preadv(fd, direct, 0, 8, heap, 0, 8, 0)},
        {"preadv beyond capacity", DirectIoFile.preadv(fd, direct, 0, 65, direct, 0, 8, 0)},
        {"pwritev heap", DirectIoFile.pwritev(fd, 0, new ByteBuffer[] {heap}, new int[] {0},
            new int[] {8})},
        {"pwritev beyond capacity", DirectIoFile.pwritev(fd, 0, one, new int[] {0},
            new int[] {65})},
        {"pwritev short positions", DirectIoFile.pwritev(fd, 0, new ByteBuffer[] {direct, direct},
            new int[] {0}, new int[] {8, 8})},
        {"pwritev short limits", DirectIoFile.pwritev(fd, 0, one, new int[] {0}, new int[0])},
        {"pwritev null buffers", DirectIoFile.pwritev(fd, 0, null, new int[0], new int[0])},
        {"pwritev null element", DirectIoFile.pwritev(fd, 0, new ByteBuffer[1], new int[] {0},
            new int[] {0})},
        {"pwritev null limits", DirectIoFile.pwritev(fd, 0, one, new int[] {0}, null)},
        {"madvise heap", (long) DirectIoFile.nativePosixMadvise(heap, 0, 8, 0)},
        {"madvise beyond capacity", (long) DirectIoFile.nativePosixMadvise(direct, 0, 65, 0)},
        {"open null path", (long) DirectIoFile.nativeOpen(null, O_RDONLY, 0)},
        {"fadvise advice 99", (long) DirectIoFile.nativePosixFadvise(fd, 0, 0, 99)},
    };
    for (Object[] c : cases) assertEquals((String) c[0], -22L, (long) (Long) c[1]);
    assertEquals(0, DirectIoFile.nativeStatSize(fd));
    assertEquals(-1, DirectIoFile.getFileDescriptor(null));
  }

  @Test
  public void sizesAllocationAndSyncsMatchTheKernel() throws Exception {
    assertEquals(0, DirectIoFile.nativeFallocate(fd, 0, 1 << 20, 0));
    String[] stat = run("stat", "-c", "%s %b %B", file.toString()).split(" ");
    long allocated = Long.parseLong(stat[1]) * Long.parseLong(stat[2]);
    assertEquals(1 << 20, Long.parseLong(stat[0]));
    assertTrue(allocated >= 1 << 20);
    assertArrayEquals(new long[] {1 << 20, allocated}, DirectIoFile.nativeGetSizes(fd));
    assertEquals(allocated, DirectIoFile.nativeGetAllocatedSize(fd));

    assertEquals(0, DirectIoFile.nativeTruncate(fd, 12345));
    assertEquals(12345, DirectIoFile.nativeStatSize(fd));
    assertEquals(0, DirectIoFile.nativeSync(fd, true));
    assertEquals(0, DirectIoFile.nativeSync(fd, false));
    assertEquals(0, DirectIoFile.nativeSyncFileRangeAndWait(fd, 0, 0));
    assertEquals(0, DirectIoFile.nativeSyncFileRangeWithFlags(fd, 0, 4096, 2));
    assertEquals(-22, DirectIoFile.nativeSyncFileRangeWithFlags(fd, 0, 4096, 64));
    assertEquals(0, DirectIoFile.nativePosixFadvise(fd, 0, 0, 4));

    ByteBuffer page = DirectIoFile.allocateDirectAligned(2 * BLOCK, BLOCK);
    assertEquals(2 * BLOCK, page.capacity());
    assertEquals(0, DirectIoFile.nativePosixMadvise(page, BLOCK, BLOCK, 3));
    assertEquals(null, DirectIoFile.allocateDirectAligned(64, 3));

    assertEquals(0, DirectIoFile.nativeClose(fd));
    int closed = fd;
    fd = -1;
    assertArrayEquals(new long[] {-9, -9}, DirectIoFile.nativeGetSizes(closed));
    assertEquals(-9, DirectIoFile.nativeGetAllocatedSize(closed));
    assertEquals(-9, DirectIoFile.nativeClose(closed));
    assertEquals(-2, DirectIoFile.nativeOpen(dir.resolve("missing").toString(), O_RDONLY, 0));
  }

  @Test
  public void tmpfsAnswersDirectOpenAsTheKernelDoesAndDescriptorsComeFromJava()
      throws Exception {
    Path shm = Files.createTempFile(Paths.get("/dev/shm"), "direct-io-", "");
    try {
      // Older kernels refuse O_DIRECT on tmpfs with EINVAL, newer ones take it.
      String kernel = run("python3", "-c", "import errno, os, sys\n"
          + "try:\n  os.close(os.open(sys.argv[1], os.O_RDWR | os.O_DIRECT))\n  print(0)\n"
          + "except OSError as e:\n  print(-e.errno)", shm.toString());
      int direct = DirectIoFile.nativeOpen(shm.toString(), O_RDWR | O_DIRECT, 0);
      if (kernel.equals("0")) {
        assertTrue(direct >= 0);
        assertEquals(0, DirectIoFile.nativeClose(direct));
      } else {
        assertEquals(kernel, "-22");
        assertEquals(-22, direct);
      }
      try (FileInputStream in = new FileInputStream(shm.toFile())) {
        int javaFd = DirectIoFile.getFileDescriptor(in.getFD());
        assertEquals(Files.readSymbolicLink(Paths.get("/proc/self/fd/" + javaFd)), shm);
      }
    } finally {
      Files.delete(shm);
    }
  }
}
