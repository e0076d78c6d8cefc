package com.kelvane.client;

import static com.kelvane.client.SyncExportFixture.ALICE;
import static com.kelvane.client.SyncExportFixture.BOB;
import static com.kelvane.client.SyncExportFixture.TRUNCATED_MESSAGE;
import static com.kelvane.client.SyncExportFixture.bytes;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.proto.RPC;
import com.kelvane.testing.NativeProbe;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import org.junit.Test;

/** clientUuid, the volume lookups, getAttr, getAttrById and readdir. */
public class MetadataQueriesTest extends SyncExportCase {
  @Test
  public void theClientUuidStaysTheSame() {
    String uuid = JniAdapterBridge.clientUuid(adapter);
    assertNotNull(uuid);
    assertTrue(uuid, !uuid.isEmpty());
    assertEquals(uuid, JniAdapterBridge.clientUuid(adapter));
    assertNull(JniAdapterBridge.clientUuid(0));
  }

  @Test
  public void volumeLookupsAnswerStringsOrNull() {
    assertEquals(fixture.cluster.volume("data").uuid,
        JniAdapterBridge.resolveVolumeUuid(adapter, 0, ALICE, "data"));
    assertEquals("data", JniAdapterBridge.getVolumeName(adapter, 0, null, "data"));
    // The tenant comes from the credentials.
    byte[] acme = RPC.UserCredentials.newBuilder().setUsername("carol").setTenantDomain("acme")
        .build().toByteArray();
    String billing = fixture.cluster.volume("billing").uuid;
    assertEquals(billing, JniAdapterBridge.resolveVolumeUuid(adapter, 0, acme, "billing"));
    assertEquals("billing", JniAdapterBridge.getVolumeName(adapter, 0, acme, billing));
    assertEquals("acme", JniAdapterBridge.resolveVolumeTenantId(adapter, 0, billing));
    String[][] unknown = {
        {"resolveVolumeUuid", JniAdapterBridge.resolveVolumeUuid(adapter, 0, ALICE, "nope")},
        {"getVolumeName", JniAdapterBridge.getVolumeName(adapter, 0, ALICE, "nope")},
        {"null volume", JniAdapterBridge.resolveVolumeUuid(adapter, 0, ALICE, null)},
        {"bad credentials", JniAdapterBridge.getVolumeName(adapter, 0, TRUNCATED_MESSAGE, "data")},
        {"bad retry mode", JniAdapterBridge.resolveVolumeTenantId(adapter, 9, billing)},
    };
    for (String[] c : unknown) {
      assertNull(c[0], c[1]);
    }
  }

  private static long metric(String path, String operation) {
    return NativeProbe.metricValue(path, "op=" + operation);
  }

  @Test
  public void getAttrWritesTheStatAndCountsEveryCall() {
    String path = fixture.fresh("data", "stat");
    fixture.createFile(path, 0640);
    long totalBefore = metric("/jni/ops_total", "GETATTR");

    ByteBuffer roomy = ByteBuffer.allocateDirect(4096);
    int size = JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false, false, roomy);
    assertTrue("getAttr gave " + size, size > 0);
    assertEquals(size, roomy.limit());
    MRCLOWLEVEL.Stat stat = SyncExportFixture.parse(roomy, MRCLOWLEVEL.Stat.parser());
    assertEquals(0640, stat.getPosixAttrs().getMode() & 07777);

    ByteBuffer exact = ByteBuffer.allocateDirect(size);
    assertEquals(size, JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false,
        false, exact));
    assertEquals(size, exact.limit());

    NativeProbe.takeLogLines();
    ByteBuffer small = ByteBuffer.allocateDirect(size - 1);
    assertEquals(-12, JniAdapterBridge.getAttr(adapter, 0, ALICE, bytes(path), false, false,
        false, small));
    assertEquals(size - 1, small.limit());
    assertEquals(1, NativeProbe.logLinesContaining(
        "Failed to serialize stat to given buffer. " + size + " " + (size - 1)).size());

    assertEquals(totalBefore + 3, metric("/jni/ops_total", "GETATTR"));
    assertEquals(0, metric("/jni/ops_in_flight", "GETATTR"));

    // By id the same file.
    ByteBuffer byId = ByteBuffer.allocateDirect(4096);
    assertTrue(JniAdapterBridge.getAttrById(adapter, 0, ALICE, "data", stat.getFileId(), byId) > 0);
    MRCLOWLEVEL.Stat again = SyncExportFixture.parse(byId, MRCLOWLEVEL.Stat.parser());
    assertEquals(stat.getFileId(), again.getFileId());
    assertEquals(stat.getPosixAttrs().getMode(), again.getPosixAttrs().getMode());
  }

  @Test
  public void failuresAreErrnosAndLeaveTheBufferAlone() {
    String directory = fixture.fresh("data", "private");
    fixture.mkdir(directory, 0700);
    fixture.createFile(directory + "/file", 0644);
    long totalBefore = metric("/jni/ops_total", "GETATTR");
    ByteBuffer result = ByteBuffer.allocateDirect(4096);
    Object[][] cases = {
        {"missing", ALICE, bytes(fixture.fresh("data", "missing")), -2},
        {"refused", BOB, bytes(directory + "/file"), -13},
        {"NUL byte", ALICE, bytes(directory + "\0/file"), -22},
        {"null path", ALICE, null, -22},
        {"bad credentials", TRUNCATED_MESSAGE, bytes(directory), -22},
    };
    for (Object[] c : cases) {
      assertEquals((String) c[0], c[3], JniAdapterBridge.getAttr(adapter, 0, (byte[]) c[1],
          (byte[]) c[2], false, false, false, result));
      assertEquals((String) c[0], 4096, result.limit());
    }
    assertEquals(totalBefore + cases.length, metric("/jni/ops_total", "GETATTR"));
    assertEquals(0, metric("/jni/ops_in_flight", "GETATTR"));
    assertEquals(-2, JniAdapterBridge.getAttrById(adapter, 0, ALICE, "data", 999999, result));
    assertEquals(-22, JniAdapterBridge.getAttrById(adapter, 0, ALICE, null, 1, result));
    assertEquals(-13, JniAdapterBridge.readdir(adapter, 0, BOB, bytes(directory), null, 10,
        4096, false, false, false, false, result));
  }

  /** One readdir chunk: its entries' names into `names`, its cursor returned. */
  private static byte[] chunk(String directory, byte[] cursor, int count, int maxEntrySize,
      List<String> names) {
    ByteBuffer result = ByteBuffer.allocateDirect(64 * 1024);
    int size = JniAdapterBridge.readdir(adapter, 0, ALICE, bytes(directory), cursor, count,
        maxEntrySize, false, false, false, false, result);
    assertTrue("readdir gave " + size, size >= 0);
    MRCLOWLEVEL.DirectoryEntries entries =
        SyncExportFixture.parse(result, MRCLOWLEVEL.DirectoryEntries.parser());
    for (MRCLOWLEVEL.DirectoryEntry entry : entries.getEntriesList()) {
      names.add(entry.getName().toStringUtf8());
    }
    return entries.getIterationCursor().toByteArray();
  }

  @Test
  public void readdirWalksTheDirectoryWithCursors() {
    String directory = fixture.fresh("data", "listing");
    fixture.mkdir(directory, 0755);
    TreeSet<String> created = new TreeSet<>();
    for (int i = 0; i < 5; i++) {
      fixture.createFile(directory + "/f" + i, 0644);
      created.add("f" + i);
    }
    List<String> all = new ArrayList<>();
    byte[] cursor = null;
    int chunks = 0;
    do {
      List<String> names = new ArrayList<>();
      cursor = chunk(directory, cursor, 2, 4096, names);
      assertTrue(names.toString(), names.size() <= 2);
      all.addAll(names);
      chunks++;
    } while (cursor.length > 0 && chunks < 20);
    all.remove(".");
    all.remove("..");
    assertEquals(created, new TreeSet<>(all));
    assertEquals(5, all.size());

    // A null cursor is the empty one.
    List<String> fromNull = new ArrayList<>();
    List<String> fromEmpty = new ArrayList<>();
    byte[] nullNext = chunk(directory, null, 3, 4096, fromNull);
    byte[] emptyNext = chunk(directory, new byte[0], 3, 4096, fromEmpty);
    assertEquals(fromNull, fromEmpty);
    assertEquals(new String(nullNext, java.nio.charset.StandardCharsets.ISO_8859_1),
        new String(emptyNext, java.nio.charset.StandardCharsets.ISO_8859_1));
  }

  @Test
  public void readdirLeavesOutEntriesAboveTheSizeLimitButKeepsTheCursor() {
    String directory = fixture.fresh("data", "filtered");
    fixture.mkdir(directory, 0755);
    for (int i = 0; i < 3; i++) {
      fixture.createFile(directory + "/file" + i, 0644);
    }
    List<String> unfiltered = new ArrayList<>();
    byte[] unfilteredCursor = chunk(directory, null, 3, 4096, unfiltered);
    NativeProbe.takeLogLines();
    List<String> names = new ArrayList<>();
    byte[] cursor = chunk(directory, null, 3, 1, names);
    assertEquals(0, names.size());
    assertTrue(cursor.length > 0);
    assertArrayEquals(unfilteredCursor, cursor);
    List<String> warnings = NativeProbe.logLinesContaining(
        "is larger than maximum acceptable buffer size: ");
    assertEquals(unfiltered.size(), warnings.size());
    for (String warning : warnings) {
      assertTrue(warning, warning.endsWith(" > 1. Omitting."));
    }

    // The whole answer must still fit the caller's buffer.
    ByteBuffer tiny = ByteBuffer.allocateDirect(1);
    NativeProbe.takeLogLines();
    assertEquals(-12, JniAdapterBridge.readdir(adapter, 0, ALICE, bytes(directory), null, 10,
        4096, false, false, false, false, tiny));
    assertEquals(1, NativeProbe.logLinesContaining(
        "Failed to serialize directory entries to given buffer. ").size());
  }
}
