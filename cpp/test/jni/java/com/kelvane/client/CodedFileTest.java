package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.JNI;
import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.proto.RPC;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.After;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Coded files (4+2 over six stand-in devices) laid by the cluster as another client wrote and
 * committed them: they open by path and by id, report their health and stripe state through
 * the client's attributes, read back and refuse truncates with -EOPNOTSUPP; and a coded file
 * written from here. One adapter that gives up quickly (three attempts, a second apart), as
 * devices go away.
 */
public class CodedFileTest extends StandinFixture {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0100;
  private static final int EOPNOTSUPP = 95;
  // Two rows of four 128 KiB objects and part of a third.
  private static final int SIZE = 2 * 4 * 131072 + 3 * 4096 + 17;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();
  private static final AtomicInteger names = new AtomicInteger();

  @BeforeClass
  public static void start() throws Exception {
    setUpBufferPool();
    cluster = new StandinCluster(List.of("--devices", "6", "--coded", "ec=4+2,1,4096,131072"),
        "ec");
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
    String name = "coded-" + names.incrementAndGet();
    String answer = cluster.command("lay ec /" + name + " " + SIZE);
    assertTrue(answer, answer.startsWith("ok "));
    id[0] = Long.parseLong(answer.substring(3));
    return "/ec/" + name;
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
  public void readsReturnTheLaidBytesAndTruncatesAreRefusedWithEopnotsupp() throws Exception {
    String path = lay(new long[1]);
    long file = open(path, O_RDWR).getFileHandle();
    ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
    assertEquals(4096, JniAdapterBridge.read(adapter, 0, file, 8192, 4096, buffer));
    for (int i = 0; i < 4096; ++i) {
      assertEquals("byte " + (8192 + i), (byte) ((8192 + i) % 251), buffer.get(i));
    }
    assertEquals(-EOPNOTSUPP, JniAdapterBridge.nativeTruncate(adapter, 0, file, 100));
    // Nothing was buffered: the file closes cleanly.
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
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
}
