package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Reads of coded files (4+2 over six stand-in devices, 1 MiB objects) from Java while devices
 * go down, lose their data or damage it: a 64 MiB file written from here reads back byte-equal
 * with up to two devices away or wiped; with three gone reads fail with -EIO or, in
 * interactive mode, give up after a few attempts instead of waiting; a damaged block is
 * rebuilt from the other stripes and its stripe shows as outdated. Each test has a cluster of
 * its own: wiping or damaging a device touches every file on it.
 */
public class CodedFileReadTest extends StandinFixture {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0100;
  private static final int EIO = 5;
  private static final int EAGAIN = 11;
  private static final int RETRY_INTERACTIVE = 3;
  private static final int PIECE = 1 << 20;
  private static final int PIECES = 64;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();

  @Before
  public void start() throws Exception {
    setUpBufferPool();
    cluster = new StandinCluster(List.of("--devices", "6", "--coded", "ec=4+2,1,4096,1048576"),
        "ec");
    adapter = createAdapter("--max-attempts", "3", "--retry-delay", "1", "--connect-timeout", "1");
  }

  @After
  public void stop() {
    stopStandin();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static long open(String path, int flags) throws Exception {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, ALICE, bytes(path), flags, result, false, false,
        null, false);
    assertTrue("open " + path + " gave " + size, size > 0);
    ByteBuffer view = result.duplicate();
    view.position(0);
    return JNI.OpenResponse.parseFrom(view).getFileHandle();
  }

  /** Writes the 64 MiB file (int i at byte 4i), synced and closed. */
  private static void write(String path) {
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue("create gave " + file, file > 0);
    ByteBuffer data = ByteBuffer.allocateDirect(PIECE);
    for (int i = 0; i < PIECES; ++i) {
      for (int b = 0; b < PIECE; b += 4) {
        data.putInt(b, i * PIECE + b);
      }
      assertEquals("piece " + i, PIECE,
          JniAdapterBridge.nativeWrite(adapter, 0, file, (long) i * PIECE, data, 0, PIECE));
    }
    assertEquals(0, JniAdapterBridge.fsync(adapter, 0, file, false));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  /** Reads the whole written file through `file`: null when it is as written, else why not. */
  private static String readBack(long file) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(PIECE);
    for (int i = 0; i < PIECES; ++i) {
      int read = JniAdapterBridge.read(adapter, 0, file, (long) i * PIECE, PIECE, buffer);
      if (read != PIECE) {
        return "piece " + i + " read " + read;
      }
      for (int b = 0; b < PIECE; b += 4) {
        if (buffer.getInt(b) != i * PIECE + b) {
          return "byte " + ((long) i * PIECE + b) + " differs";
        }
      }
    }
    return null;
  }

  private void command(String line) throws Exception {
    assertEquals(line, "ok", cluster.command(line));
  }

  @Test
  public void aWrittenFileReadsBackWithDevicesDownAndWipedUpToTwo() throws Exception {
    write("/ec/big");
    long file = open("/ec/big", O_RDONLY);
    assertNull(readBack(file));
    // A range past the end: only the bytes below the size, the rest of the buffer zero.
    ByteBuffer tail = ByteBuffer.allocateDirect(8192);
    for (int i = 0; i < 8192; ++i) {
      tail.put(i, (byte) 0x55);
    }
    long size = (long) PIECES * PIECE;
    assertEquals(100, JniAdapterBridge.read(adapter, 0, file, size - 100, 8192, tail));
    for (int i = 100; i < 8192; ++i) {
      assertEquals("byte " + i + " past the end", 0, tail.get(i));
    }
    command("down 2");
    assertNull("one device down", readBack(file));
    command("down 5");
    assertNull("two devices down", readBack(file));
    command("up 2");
    command("up 5");
    command("wipe 1");
    assertNull("one device wiped", readBack(file));
    command("wipe 3");
    assertNull("two devices wiped", readBack(file));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    // Opened again, the file still reads back from the four stripes left.
    file = open("/ec/big", O_RDONLY);
    assertNull("two devices wiped, a new handle", readBack(file));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    // A third stripe lost: the read fails for good.
    command("wipe 6");
    file = open("/ec/big", O_RDONLY);
    ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
    assertEquals(-EIO, JniAdapterBridge.read(adapter, 0, file, 0, 4096, buffer));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));

    // A handle that read a healthy file before meets three lost stripes while it reads a piece
    // nothing of it cached: the read is aborted with -EIO and counted.
    String laid = cluster.command("lay ec /second " + (8 << 20));
    assertTrue(laid, laid.startsWith("ok "));
    file = open("/ec/second", O_RDONLY);
    assertEquals(4096, JniAdapterBridge.read(adapter, 0, file, 0, 4096, buffer));
    command("wipe 1");
    command("wipe 3");
    command("wipe 6");
    long aborted = NativeProbe.metricValue("/client/erasure_coding/aborted_reads", "");
    assertEquals(-EIO, JniAdapterBridge.read(adapter, 0, file, 4 << 20, 4096, buffer));
    assertEquals(aborted + 1,
        NativeProbe.metricValue("/client/erasure_coding/aborted_reads", ""));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  @Test
  public void aSegmentThatNeedsARestoreIsRefusedToAReadOnlyHandle() throws Exception {
    String laid = cluster.command("lay ec /unclean " + (1 << 20));
    assertTrue(laid, laid.startsWith("ok "));
    // Three stripe files report an interrupted writer: only a writer can restore the segment.
    for (int device = 1; device <= 3; ++device) {
      assertEquals("ok 1", cluster.command("unclean " + device));
    }
    long file = open("/ec/unclean", O_RDONLY);
    NativeProbe.takeLogLines();
    ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
    assertEquals(-EIO, JniAdapterBridge.read(adapter, 0, file, 0, 4096, buffer));
    String log = String.join("\n", NativeProbe.takeLogLines());
    int repair = log.indexOf("Cannot repair file ");
    assertTrue(log, repair >= 0);
    assertTrue(log, log.indexOf(" for read: File was opened read-only", repair) > repair);
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    // The devices' states are as the writer left them: a read changes nothing.
    String stripes = cluster.command("stripes ec " + laid.substring(3));
    assertTrue(stripes, stripes.contains("commit_id=1 dirty=0"));
  }

  @Test
  public void withThreeDevicesDownAnInteractiveReadGivesUp() throws Exception {
    String laid = cluster.command("lay ec /laid " + (4 << 20));
    assertTrue(laid, laid.startsWith("ok "));
    long file = open("/ec/laid", O_RDONLY);
    command("down 1");
    command("down 2");
    command("down 3");
    ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
    long start = System.nanoTime();
    int read = JniAdapterBridge.read(adapter, RETRY_INTERACTIVE, file, 0, 4096, buffer);
    long seconds = (System.nanoTime() - start) / 1_000_000_000L;
    assertTrue("read gave " + read, read == -EIO || read == -EAGAIN);
    // A bound against a hang only: the attempts wait about 1 + 1.5 + 2.25 s.
    assertTrue("the read took " + seconds + " s", seconds < 120);
    command("clear");
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  @Test
  public void aDamagedBlockIsRebuiltAndItsStripeShownOutdated() throws Exception {
    int size = 3 << 20;
    String laid = cluster.command("lay ec /damaged " + size);
    assertTrue(laid, laid.startsWith("ok "));
    String before = cluster.command("stripes ec " + laid.substring(3));
    // Data stripe 1 (device 2) holds a damaged first block under its old CRC.
    assertEquals("ok 1", cluster.command("corrupt 2"));
    long file = open("/ec/damaged", O_RDONLY);
    ByteBuffer buffer = ByteBuffer.allocateDirect(size);
    assertEquals(size, JniAdapterBridge.read(adapter, 0, file, 0, size, buffer));
    for (int i = 0; i < size; ++i) {
      if (buffer.get(i) != (byte) (i % 251)) {
        throw new AssertionError("byte " + i + " differs");
      }
    }
    ByteBuffer value = ByteBuffer.allocateDirect(64 * 1024);
    int length = JniAdapterBridge.getXattr(adapter, 0, ALICE, bytes("/ec/damaged"),
        "kelvane.ec_state", value);
    assertTrue("kelvane.ec_state gave " + length, length > 0);
    byte[] text = new byte[length];
    value.get(text);
    String state = new String(text, StandardCharsets.UTF_8);
    assertTrue(state, state.contains("\"ec_state\": \"[1] 1H 1O 1H 1H || 1H 1H\""));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    // A read never writes: the stripes are as they were.
    assertEquals(before, cluster.command("stripes ec " + laid.substring(3)));
  }
}
