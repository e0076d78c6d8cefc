package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.JNI;
import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.proto.RPC;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.After;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Coded files (4+2 over six stand-in devices, plain and encrypted) laid by the cluster as
 * another client wrote and committed them: they open by path and by id, report their health
 * and stripe state through the client's attributes, read back and are cut and grown by
 * truncates, whose parities the cluster checks; and a coded file written from here. One
 * adapter that gives up quickly (three attempts, a second apart), as devices go away.
 */
public class CodedFileTest extends StandinFixture {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0100;
  // Two rows of four 128 KiB objects and part of a third.
  private static final int SIZE = 2 * 4 * 131072 + 3 * 4096 + 17;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();
  private static final AtomicInteger names = new AtomicInteger();

  @BeforeClass
  public static void start() throws Exception {
    setUpBufferPool();
    cluster = new StandinCluster(List.of("--devices", "6", "--coded", "ec=4+2,1,4096,131072",
        "--coded", "sealed=4+2,1,4096,131072", "--encrypted", "sealed"), "ec", "sealed");
    adapter = createAdapter("--max-attempts", "3", "--retry-delay", "1", "--connect-timeout", "1");
  }

  @After
  public void clearFaults() throws Exception {
    assertEquals("ok", cluster.command("clear"));
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /** Lays a fresh coded file of SIZE bytes; returns its path in the volume and sets id[0]. */
  private static String lay(long[] id) throws Exception {
    return lay("ec", id);
  }

  /** As lay(id), in `volume`. */
  private static String lay(String volume, long[] id) throws Exception {
    String name = "coded-" + names.incrementAndGet();
    String answer = cluster.command("lay " + volume + " /" + name + " " + SIZE);
    assertTrue(answer, answer.startsWith("ok "));
    id[0] = Long.parseLong(answer.substring(3));
    return "/" + volume + "/" + name;
  }

  private static JNI.OpenResponse parse(ByteBuffer result) {
    try {
      ByteBuffer view = result.duplicate();
      view.position(0);
      return JNI.OpenResponse.parseFrom(view);
    } catch (com.google.protobuf.InvalidProtocolBufferException e) {
      throw new AssertionError(e);
    }
  }

  private static JNI.OpenResponse open(String path, int flags) {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, ALICE, bytes(path), flags, result, false, false,
        null, false);
    assertTrue("open " + path + " gave " + size, size > 0);
    return parse(result);
  }

  private static String xattr(String path, String name) {
    ByteBuffer value = ByteBuffer.allocateDirect(64 * 1024);
    int length = JniAdapterBridge.getXattr(adapter, 0, ALICE, bytes(path), name, value);
    assertTrue(name + " gave " + length, length > 0);
    byte[] text = new byte[length];
    value.get(text);
    return new String(text, StandardCharsets.UTF_8);
  }

  @Test
  public void aLaidFileOpensByPathAndById() throws Exception {
    long[] id = new long[1];
    String path = lay(id);
    JNI.OpenResponse byPath = open(path, O_RDONLY);
    assertTrue(byPath.getFileHandle() > 0);
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, byPath.getFileHandle()));

    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.openById(adapter, 0, ALICE, "ec", id[0], O_RDONLY, 0, false,
        false, false, result, null, false, 0);
    assertTrue("openById gave " + size, size > 0);
    JNI.OpenResponse byId = parse(result);
    assertEquals(SIZE, byId.getFileSize());
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, byId.getFileHandle()));
  }

  @Test
  public void readsReturnTheLaidBytesAndATruncateCutsThem() throws Exception {
    String path = lay(new long[1]);
    long file = open(path, O_RDWR).getFileHandle();
    ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
    assertEquals(4096, JniAdapterBridge.read(adapter, 0, file, 8192, 4096, buffer));
    for (int i = 0; i < 4096; ++i) {
      assertEquals("byte " + (8192 + i), (byte) ((8192 + i) % 251), buffer.get(i));
    }
    assertEquals(0, JniAdapterBridge.nativeTruncate(adapter, 0, file, 100));
    buffer.clear();
    assertEquals(100, JniAdapterBridge.read(adapter, 0, file, 0, 4096, buffer));
    for (int i = 0; i < 100; ++i) {
      assertEquals("byte " + i, (byte) (i % 251), buffer.get(i));
    }
    assertEquals(0, JniAdapterBridge.read(adapter, 0, file, 8192, 4096, buffer));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    // The metadata service knows the cut size.
    ByteBuffer attributes = ByteBuffer.allocateDirect(4096);
    int status = JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false, false,
        attributes);
    assertTrue("getAttr gave " + status, status > 0);
    ByteBuffer view = attributes.duplicate();
    view.position(0);
    assertEquals(100, MRCLOWLEVEL.Stat.parseFrom(view).getPosixAttrs().getSize());
  }

  @Test
  public void healthFollowsTheDevices() throws Exception {
    String path = lay(new long[1]);
    // Commands before the query, the file's status and the end of its segment's details.
    Object[][] cases = {
        {"all devices answer", new String[] {}, "OK", null},
        {"one device down", new String[] {"down 6"}, "OK",
            "5 healthy stripes, 1 stripes on unavailable devices"},
        {"three stripe files missing", new String[] {"missing 1", "missing 2", "missing 3"},
            "ERROR", null},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      for (String command : (String[]) c[1]) {
        assertEquals(name, "ok", cluster.command(command));
      }
      String health = xattr(path, "kelvane.health");
      assertTrue(name + ": " + health, health.contains("\"redundancy\": \"EC4+2\""));
      assertTrue(name + ": " + health, health.contains("\"status\": \"" + c[2] + "\""));
      if (c[3] != null) {
        assertTrue(name + ": " + health, health.contains(c[3] + "\""));
      }
      assertEquals("ok", cluster.command("clear"));
    }
  }

  @Test
  public void ecStateShowsTheCommittedStripes() throws Exception {
    long[] id = new long[1];
    String path = lay(id);
    String state = xattr(path, "kelvane.ec_state");
    assertTrue(state, state.contains("\"global_file_id\" : \"" + cluster.volume("ec").uuid + ":"
        + id[0] + "\""));
    assertTrue(state, state.contains("\"global_data_stripes\" : 4"));
    assertTrue(state, state.contains("\"global_parity_stripes\" : 2"));
    assertTrue(state, state.contains("\"segment_commit_id\": 1"));
    // Every stripe committed at 1 and healthy: the short state.
    assertTrue(state, state.contains("\"ec_state\": \"[1] 1H 1H 1H 1H || 1H 1H\""));
  }

  @Test
  public void aWrittenFileLandsOnAllSixStripesUnderOneCommit() throws Exception {
    String name = "written-" + names.incrementAndGet();
    String path = "/ec/" + name;
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue("create gave " + file, file > 0);
    final int piece = 1 << 20;
    final int pieces = 64;
    ByteBuffer data = ByteBuffer.allocateDirect(piece);
    for (int i = 0; i < pieces; ++i) {
      data.clear();
      for (int b = 0; b < piece; b += 4) {
        data.putInt(b, i * piece + b);
      }
      assertEquals("piece " + i, piece,
          JniAdapterBridge.nativeWrite(adapter, 0, file, (long) i * piece, data, 0, piece));
    }
    assertEquals(0, JniAdapterBridge.fsync(adapter, 0, file, false));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));

    ByteBuffer result = ByteBuffer.allocateDirect(4096);
    int status = JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false, false,
        result);
    assertTrue("getAttr gave " + status, status > 0);
    ByteBuffer view = result.duplicate();
    view.position(0);
    MRCLOWLEVEL.Stat stat = MRCLOWLEVEL.Stat.parseFrom(view);
    assertEquals((long) pieces * piece, stat.getPosixAttrs().getSize());

    // One stripe file per device, every one committed at the same id, clean and without a
    // lease left.
    String stripes = cluster.command("stripes ec " + stat.getFileId());
    assertTrue(stripes, stripes.startsWith("ok "));
    String[] words = stripes.substring(3).split(" ");
    assertEquals(stripes, 6 * 6, words.length);
    String commit = null;
    for (int s = 0; s < 6; ++s) {
      assertEquals(stripes, "0," + s, words[6 * s]);
      assertEquals(stripes, "device=" + (s + 1), words[6 * s + 1]);
      String id = words[6 * s + 3];
      assertTrue(stripes, id.startsWith("commit_id=") && !id.equals("commit_id=0"));
      if (commit == null) {
        commit = id;
      }
      assertEquals(stripes, commit, id);
      assertEquals(stripes, "dirty=0", words[6 * s + 4]);
      assertEquals(stripes, "leases=0", words[6 * s + 5]);
    }
  }

  /** The file's size as the metadata service knows it. */
  private static long metadataSize(String path) throws Exception {
    ByteBuffer attributes = ByteBuffer.allocateDirect(4096);
    int status = JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false, false,
        attributes);
    assertTrue("getAttr gave " + status, status > 0);
    ByteBuffer view = attributes.duplicate();
    view.position(0);
    return MRCLOWLEVEL.Stat.parseFrom(view).getPosixAttrs().getSize();
  }

  /**
   * Reads the file through `file` asking for more than it holds: null when it holds `size`
   * bytes, the laid bytes below `laid` and zeros from there on, else what differs.
   */
  private static String readsBack(long file, long size, long laid) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(SIZE + 8192);
    int read = JniAdapterBridge.read(adapter, 0, file, 0, SIZE + 8192, buffer);
    if (read != size) {
      return "read " + read + " of " + size + " bytes";
    }
    for (int i = 0; i < size; ++i) {
      byte wanted = i < laid ? (byte) (i % 251) : 0;
      if (buffer.get(i) != wanted) {
        return "byte " + i + " is " + buffer.get(i) + ", not " + wanted;
      }
    }
    return null;
  }

  @Test
  public void truncatesCutAndGrowPlainAndEncryptedFilesWithTheirParities() throws Exception {
    final int row = 4 * 131072;
    // {what the truncates do, their new sizes in order}, each on a fresh file per volume.
    Object[][] cases = {
        {"shrink into the middle of a row", new int[] {row + 3 * 4096 + 123}},
        {"shrink to a row boundary", new int[] {row}},
        {"shrink into a block, then grow past the end", new int[] {5 * 4096 + 7, row + 9000}},
        {"shrink to 0", new int[] {0}},
        {"shrink to 0, then grow", new int[] {0, 3 * 4096 + 5}},
    };
    for (String volume : new String[] {"ec", "sealed"}) {
      for (Object[] c : cases) {
        long[] id = new long[1];
        String path = lay(volume, id);
        long file = open(path, O_RDWR).getFileHandle();
        long laid = SIZE;
        long size = SIZE;
        for (int newSize : (int[]) c[1]) {
          String name = volume + ", " + c[0] + ", to " + newSize;
          assertEquals(name, 0, JniAdapterBridge.nativeTruncate(adapter, 0, file, newSize));
          size = newSize;
          laid = Math.min(laid, size);
          assertNull(name, readsBack(file, size, laid));
          assertEquals(name, size, metadataSize(path));
          // The devices hold the bytes left and the parities of an independent encode.
          assertEquals(name, "ok", cluster.command("check " + volume + " " + id[0] + " " + laid));
        }
        assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
        // The parities agree with the data: a new handle reads the file without two devices.
        String name = volume + ", " + c[0];
        for (String command : new String[] {"down 1", "down 3"}) {
          assertEquals("ok", cluster.command(command));
        }
        file = open(path, O_RDONLY).getFileHandle();
        assertNull(name + ", devices 1 and 3 down", readsBack(file, size, laid));
        assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
        assertEquals("ok", cluster.command("clear"));
      }
    }
  }

  @Test
  public void aTruncateThreeDevicesRefuseWaitsAndAnInteractiveCallerGetsEioAtTheFourthPass()
      throws Exception {
    final int interactive = 3;
    final int eio = 5;
    long[] id = new long[1];
    String path = lay(id);
    long file = open(path, O_RDWR).getFileHandle();
    for (int device = 1; device <= 3; ++device) {
      assertEquals("ok", cluster.command("refuse-truncates " + device));
    }
    NativeProbe.takeLogLines();
    assertEquals(-eio, JniAdapterBridge.nativeTruncate(adapter, interactive, file, 100));
    // Three passes wait (the first a second, then longer), the fourth gives up.
    Pattern blocked = Pattern.compile("Truncate of \\S+ is blocked waiting for available "
        + "devices\\. 3 of the required \\d+ stripes returned successful\\. .* Retry in "
        + "[0-9.]+ seconds\\.");
    List<String> waits = new ArrayList<>();
    for (String line : NativeProbe.takeLogLines()) {
      if (line.contains("Truncate of ")) {
        waits.add(line);
      }
    }
    List<String> blockedLines =
        waits.stream().filter(line -> blocked.matcher(line).find()).collect(Collectors.toList());
    assertEquals(waits.toString(), 3, blockedLines.size());
    assertTrue(blockedLines.get(0), blockedLines.get(0).endsWith("Retry in 1 seconds."));
    assertTrue(waits.toString(),
        waits.stream().noneMatch(line -> line.contains("finished successfully")));
    assertEquals("ok", cluster.command("clear"));
    // Half the stripes are cut, half not: neither version can be committed, and the close
    // says so.
    assertEquals(-eio, JniAdapterBridge.close(adapter, 0, null, file));
    // The devices answer again: the next writer finishes the cut, and nothing else changed.
    file = open(path, O_RDWR).getFileHandle();
    int cut = JniAdapterBridge.nativeTruncate(adapter, interactive, file, 100);
    assertEquals(String.join("\n", NativeProbe.takeLogLines()), 0, cut);
    assertNull(readsBack(file, 100, 100));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    assertEquals("ok", cluster.command("check ec " + id[0]));
  }
}
