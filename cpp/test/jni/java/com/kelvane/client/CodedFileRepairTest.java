package com.kelvane.client;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.foundation.PosixErrorException;
import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.EcProbe;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Repairs of coded files (4+2 over six stand-in devices and a spare seventh, 128 KiB objects)
 * asked from Java as a maintenance service asks them: a stripe whose device lost it, that moved
 * to the spare device or that a read found damaged is rebuilt by rebuildStripes, and the
 * consistency check finds silently scrambled stripes, repairs what the redundancy allows and
 * says what it did in its error record. After each repair nothing is lost: the cluster's own
 * encode of the file matches every stripe file, all at one commit id, the file's health is
 * "OK" and it reads back byte-equal without two other devices. A stripe that missed writes
 * is caught up, and the maintenance queries of a service answer for coded files. Each test
 * has a cluster of its own: a device's damage touches every file on it, so each case lays its
 * file after the damage of the cases before.
 */
public class CodedFileRepairTest extends StandinFixture {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int SPARE = 7;
  // Two rows of four 128 KiB objects and part of a third, ending inside a block.
  private static final int SIZE = 2 * 4 * 131072 + 3 * 4096 + 17;
  // The consistency check's verdicts carry no errno of their own (POSIX_ERROR_NONE).
  private static final int VERDICT = -9999;
  private static final int EAGAIN = 11;
  private static final String EXECUTED = "/client/erasure_coding/consistency_checks/executed";
  private static final String CAUGHT_UP = "/client/erasure_coding/catchedup_segments";
  // The laid part of a file the catch-up cases extend to SIZE while a device is down.
  private static final int ROW = 4 * 131072;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();

  private int files;

  @Before
  public void start() throws Exception {
    setUpBufferPool();
    cluster = new StandinCluster(
        List.of("--devices", String.valueOf(SPARE), "--coded", "ec=4+2,1,4096,131072"), "ec");
    adapter = createAdapter("--max-attempts", "3", "--retry-delay", "1", "--connect-timeout", "1");
  }

  @After
  public void stop() {
    stopStandin();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static void command(String line) throws Exception {
    assertEquals(line, "ok", cluster.command(line));
  }

  /** A committed file of SIZE bytes laid by another client (byte i is i mod 251): its id. */
  private long lay(String path) throws Exception {
    return lay(path, SIZE);
  }

  /** As lay(path), of `size` bytes. */
  private long lay(String path, int size) throws Exception {
    String answer = cluster.command("lay ec " + path + " " + size);
    assertTrue(answer, answer.startsWith("ok "));
    return Long.parseLong(answer.substring(3));
  }

  private static long open(String path, int flags) throws Exception {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, ALICE, bytes("/ec" + path), flags, result,
        false, false, null, false);
    assertTrue("open " + path + " gave " + size, size > 0);
    ByteBuffer view = result.duplicate();
    view.position(0);
    return JNI.OpenResponse.parseFrom(view).getFileHandle();
  }

  /** Reads the whole file through `file`: null when it holds the laid bytes, else why not. */
  private static String readBack(long file) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(SIZE + 4096);
    int read = JniAdapterBridge.read(adapter, 0, file, 0, SIZE + 4096, buffer);
    if (read != SIZE) {
      return "read " + read + " of " + SIZE + " bytes";
    }
    for (int i = 0; i < SIZE; ++i) {
      if (buffer.get(i) != (byte) (i % 251)) {
        return "byte " + i + " differs";
      }
    }
    return null;
  }

  private static String xattr(String path, String name) {
    ByteBuffer value = ByteBuffer.allocateDirect(64 * 1024);
    int length = JniAdapterBridge.getXattr(adapter, 0, ALICE, bytes("/ec" + path), name, value);
    assertTrue(name + " gave " + length, length > 0);
    byte[] text = new byte[length];
    value.get(text);
    return new String(text, StandardCharsets.UTF_8);
  }

  /**
   * Nothing of the file is lost: the devices hold its data and parity, committed at one id,
   * its health is OK, and a new handle reads it back with two devices down, neither of them
   * `repaired` (the device of the stripe just repaired).
   */
  private static void assertNothingLost(String name, String path, long id, int repaired)
      throws Exception {
    assertEquals(name, "ok", cluster.command("check ec " + id));
    String health = xattr(path, "kelvane.health");
    assertTrue(name + ": " + health, health.contains("\"status\": \"OK\""));
    List<Integer> away = new ArrayList<>();
    for (int device = 1; away.size() < 2; ++device) {
      if (device != repaired) {
        away.add(device);
      }
    }
    for (int device : away) {
      command("down " + device);
    }
    long file = open(path, O_RDONLY);
    assertNull(name + ", devices " + away + " down", readBack(file));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    for (int device : away) {
      command("up " + device);
    }
  }

  /** The ec_state attribute's short form of the file's stripes ("[1] 1H 1O ..."). */
  private static String shortState(String path) {
    String state = xattr(path, "kelvane.ec_state");
    String key = "\"ec_state\": \"";
    int at = state.indexOf(key);
    assertTrue(state, at >= 0);
    return state.substring(at + key.length(), state.indexOf('"', at + key.length()));
  }

  @Test
  public void aLostOrDamagedStripeIsRebuiltFromJavaAndNothingIsLost() throws Exception {
    // {case, damage ("%d": the file's id), stripe rebuilt, device it is on then, read first}
    Object[][] cases = {
        {"stripe moved to a spare device", "move ec %d 2 " + SPARE, 2, SPARE, false},
        {"device wiped", "wipe 3", 2, 3, false},
        {"chunk damaged at rest, caught by its CRC", "corrupt 2", 1, 2, true},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      int stripe = (Integer) c[2];
      String path = "/rebuilt-" + ++files;
      long id = lay(path);
      String damage = String.format((String) c[1], id);
      assertTrue(name, cluster.command(damage).startsWith("ok"));
      assertNotEquals(name, "ok", cluster.command("check ec " + id));
      long file = open(path, O_RDWR);
      if ((Boolean) c[4]) {
        // The read rebuilds the damaged block from the other stripes and marks its stripe
        // outdated.
        assertNull(name, readBack(file));
        String state = shortState(path);
        assertEquals(name + ": " + state, "1O", state.split(" ")[1 + stripe]);
      }
      JniAdapterBridge.rebuildStripes(adapter, 0, file, 0, new int[] {stripe});
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
      String stripes = cluster.command("stripes ec " + id);
      assertTrue(name + ": " + stripes,
          stripes.contains(" 0," + stripe + " device=" + c[3] + " size="));
      assertNothingLost(name, path, id, (Integer) c[3]);
    }
  }

  private static JNI.JniEcError record(ByteBuffer buffer) throws Exception {
    byte[] bytes = new byte[buffer.limit()];
    buffer.duplicate().position(0).get(bytes);
    return JNI.JniEcError.parseFrom(bytes);
  }

  @Test
  public void theConsistencyCheckRepairsWhatTheRedundancyAllowsAndSaysWhatItDid()
      throws Exception {
    final String uuid = cluster.volume("ec").uuid;
    // {case, damage, result, error code, message (a pattern, "%s": the file), rebuilt, warned}
    Object[][] cases = {
        {"a clean file", new String[] {}, VERDICT,
            JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_SKIPPED,
            "File %s#0 was not regenerated\\. Skipping", false, false},
        {"a device down", new String[] {"down 4"}, -EAGAIN,
            JNI.JniEcError.EcErrorCode.TOO_MANY_STRIPES_NOT_HEALTHY,
            "Skipping consistency check for %s as there are stripes unavailable", false, false},
        {"one scrambled chunk", new String[] {"scramble 2"}, VERDICT,
            JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_REPAIRED,
            "EC consistency check repaired %s#0 successfully\\. Inconsistent stripes: 1\\.",
            true, true},
        // Three stripes of the first block row: more than the two parities can mend.
        {"three scrambled stripes", new String[] {"scramble 1", "scramble 3", "scramble 6"},
            VERDICT, JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
            ".*%s.*", false, true},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      String path = "/checked-" + ++files;
      long id = lay(path);
      String quoted = Pattern.quote(uuid + ":" + id);
      for (String damage : (String[]) c[1]) {
        assertTrue(name, cluster.command(damage).startsWith("ok"));
      }
      String before = cluster.command("stripes ec " + id);
      long file = open(path, O_RDWR);
      NativeProbe.takeLogLines();
      long executed = NativeProbe.metricValue(EXECUTED, "");
      ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
      int result = JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, file, 0, buffer);
      JNI.JniEcError error = record(buffer);
      assertEquals(name + ": " + error.getMessage(), (int) (Integer) c[2], result);
      assertEquals(name + ": " + error.getMessage(), c[3], error.getEcErrorCode());
      String pattern = String.format((String) c[4], quoted);
      assertTrue(name + ": " + error.getMessage(), error.getMessage().matches(pattern));
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
      List<String> warnings = new ArrayList<>();
      for (String line : NativeProbe.takeLogLines()) {
        if (line.startsWith("[ W ")) {
          warnings.add(line);
        }
      }
      // A verdict on found faults is logged as a warning; a skip or a come-back is not.
      String warned = "EC consistency check on " + uuid + ":" + id + "#0 returned: ";
      assertEquals(name + ": " + warnings, c[6],
          warnings.stream().anyMatch(line -> line.contains(warned)));
      if (result == -EAGAIN) {
        // Nothing was checked, and the caller is told to come back, not warned.
        assertEquals(name, executed, NativeProbe.metricValue(EXECUTED, ""));
        assertEquals(name, List.of(), warnings);
        assertEquals(name, before, cluster.command("stripes ec " + id));
        command("up 4");
      } else if ((Boolean) c[5]) {
        assertNothingLost(name, path, id, 0);
        // Checked again, the repaired file shows nothing more to do.
        file = open(path, O_RDWR);
        buffer.clear();
        assertEquals(name, VERDICT,
            JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, file, 0, buffer));
        assertEquals(name, JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_SKIPPED,
            record(buffer).getEcErrorCode());
        assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
      } else {
        // Nothing rebuilt: the stripe files are as they were, scrambled ones too.
        assertEquals(name, before, cluster.command("stripes ec " + id));
        String check = cluster.command("check ec " + id);
        assertEquals(name + ": " + check, ((String[]) c[1]).length == 0, check.equals("ok"));
      }
    }
  }

  /**
   * A file of one laid row that this client extends to SIZE (the laid bytes' pattern) with
   * the device of stripe 2 down: the stripe misses the writes. Returns the file's id; the
   * device answers again.
   */
  private long extendWithoutStripe2(String path) throws Exception {
    long id = lay(path, ROW);
    command("down 3");
    long file = open(path, O_RDWR);
    ByteBuffer data = ByteBuffer.allocateDirect(SIZE - ROW);
    for (int i = ROW; i < SIZE; ++i) {
      data.put(i - ROW, (byte) (i % 251));
    }
    assertEquals(SIZE - ROW, JniAdapterBridge.nativeWrite(adapter, 0, file, ROW, data, 0,
        SIZE - ROW));
    assertEquals(0, JniAdapterBridge.fsync(adapter, 0, file, false));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    command("up 3");
    return id;
  }

  /** Rewrites the file's first block with the bytes it holds and flushes: a size update. */
  private static void rewriteFirstBlock(long file) {
    ByteBuffer data = ByteBuffer.allocateDirect(4096);
    for (int i = 0; i < 4096; ++i) {
      data.put(i, (byte) (i % 251));
    }
    assertEquals(4096, JniAdapterBridge.nativeWrite(adapter, 0, file, 0, data, 0, 4096));
    assertEquals(0, JniAdapterBridge.fsync(adapter, 0, file, false));
  }

  private static String stripeState(String path, int stripe) {
    String[] words = shortState(path).split(" ");
    // "[commit] d0 d1 d2 d3 || p0 p1"
    return words[stripe < 4 ? 1 + stripe : 2 + stripe];
  }

  @Test
  public void aStripeThatMissedWritesIsCaughtUpByJavaOrTheNextWriter() throws Exception {
    // {case, catches up: the handle (the catch-up asked for or the next write)}
    Object[][] cases = {
        {"nativeCatchUp", (Repair) file ->
            JniAdapterBridge.nativeCatchUp(adapter, 0, file, 0, new int[] {2})},
        {"the next preparation for writes", (Repair) CodedFileRepairTest::rewriteFirstBlock},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      String path = "/caught-up-" + ++files;
      long id = extendWithoutStripe2(path);
      assertNotEquals(name, "ok", cluster.command("check ec " + id));
      long file = open(path, O_RDWR);
      String state = stripeState(path, 2);
      assertTrue(name + ": " + shortState(path), state.endsWith("O"));
      long before = NativeProbe.metricValue(CAUGHT_UP, "");
      ((Repair) c[1]).run(file);
      assertTrue(name + ": " + shortState(path), stripeState(path, 2).endsWith("H"));
      assertEquals(name, before + 1, NativeProbe.metricValue(CAUGHT_UP, ""));
      // Asked again, there is nothing more to do.
      JniAdapterBridge.nativeCatchUp(adapter, 0, file, 0, new int[] {2});
      assertEquals(name, before + 1, NativeProbe.metricValue(CAUGHT_UP, ""));
      // The next size update tells the metadata service that segment 0 was caught up.
      rewriteFirstBlock(file);
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
      // (Each later update says so again.)
      String reports = cluster.command("caught-up ec " + id);
      assertTrue(name + ": " + reports, reports.matches("ok( 0)+"));
      assertNothingLost(name, path, id, 3);
    }
  }

  @Test
  public void aCatchUpOfAnUnavailableStripeOrUnderAnotherClientsLeaseChangesNothing()
      throws Exception {
    final String uuid = cluster.volume("ec").uuid;
    // {case, commands after the file missed writes on stripe 2, stripes asked for, the
    // refusal's text (a pattern, each "%s" the file) or null when the call returns normally}
    Object[][] cases = {
        {"a stripe on a device that is down", new String[] {"down 5"}, new int[] {2, 4},
            "Failed to catch-up %s, segment offset 0: Stripe 4 of file %s is unavailable or lost"},
        {"a stripe whose device lost it", new String[] {"wipe 5"}, new int[] {2, 4},
            "Failed to catch-up %s, segment offset 0: Stripe 4 of file %s is unavailable or lost"},
        {"another client holds the lease", new String[] {"lease ec %d"}, new int[] {2}, null},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      String path = "/not-caught-up-" + ++files;
      long id = extendWithoutStripe2(path);
      for (String damage : (String[]) c[1]) {
        assertTrue(name, cluster.command(String.format(damage, id)).startsWith("ok"));
      }
      long file = open(path, O_RDWR);
      assertTrue(name + ": " + shortState(path), stripeState(path, 2).endsWith("O"));
      String stripes = cluster.command("stripes ec " + id);
      long before = NativeProbe.metricValue(CAUGHT_UP, "");
      int[] asked = (int[]) c[2];
      if (c[3] == null) {
        JniAdapterBridge.nativeCatchUp(adapter, 0, file, 0, asked);
      } else {
        Exception refusal = null;
        try {
          JniAdapterBridge.nativeCatchUp(adapter, 0, file, 0, asked);
        } catch (Exception e) {
          refusal = e;
        }
        if (!(refusal instanceof PosixErrorException)) {
          fail(name + ": " + refusal);
        } else {
          PosixErrorException e = (PosixErrorException) refusal;
          assertEquals(name, RPC.POSIXErrno.POSIX_ERROR_EAGAIN, e.getErrno());
          String quoted = Pattern.quote(uuid + ":" + id);
          String pattern = String.format((String) c[3], quoted, quoted);
          assertTrue(name + ": " + e.getMessage(), e.getMessage().matches(pattern));
        }
      }
      // Nothing was truncated, reset or written, and the stripe is still to be caught up.
      assertEquals(name, stripes, cluster.command("stripes ec " + id));
      assertEquals(name, before, NativeProbe.metricValue(CAUGHT_UP, ""));
      assertTrue(name + ": " + shortState(path), stripeState(path, 2).endsWith("O"));
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
      assertEquals("ok", cluster.command("clear"));
      command("expire-leases");
    }
  }

  private interface Repair {
    void run(long file) throws Exception;
  }

  private static JNI.EcRebuildState rebuildState(byte[] response) throws Exception {
    EcProbe.Answer answer = new EcProbe.Answer();
    JniAdapterBridge.getRebuildStateAsync(adapter, response, 0, answer);
    answer.await();
    assertTrue("the rebuild state was refused", answer.success);
    return JNI.EcRebuildState.parseFrom(answer.message);
  }

  @Test
  public void theMaintenanceQueriesAnswerForACodedFile() throws Exception {
    String path = "/maintained";
    long id = lay(path);
    byte[] response = EcProbe.openResponse(adapter, "/ec" + path, "ec",
        cluster.volume("ec").uuid, true);
    assertTrue(response != null);
    // {case, commands before, healthy stripes, unavailable ones}
    Object[][] cases = {
        {"every device answers", new String[] {}, new int[] {0, 1, 2, 3, 4, 5}, false},
        {"the device of stripe 4 is down", new String[] {"down 5"}, new int[] {0, 1, 2, 3, 5},
            true},
        {"another client holds the lease", new String[] {"lease ec " + id},
            new int[] {0, 1, 2, 3, 4, 5}, false},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      for (String command : (String[]) c[1]) {
        command(command);
      }
      JNI.EcRebuildState state = rebuildState(response);
      assertArrayEquals(name + ": " + state,
          (int[]) c[2], state.getHealthyStripesList().stream().mapToInt(i -> i).toArray());
      assertEquals(name, 4, state.getRequiredNumberOfStripes());
      assertEquals(name, c[3], state.getHasUnavailableStripes());
      command("clear");
      command("expire-leases");
    }

    EcProbe.Answer sized = new EcProbe.Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, sized);
    sized.await();
    assertTrue(sized.success);
    assertEquals(SIZE, JNI.ValidateFileSizeResponse.parseFrom(sized.message).getFileSize());

    // A row the file never reached, and the encryption of a file that has none: the
    // devices are left as they are.
    String stripes = cluster.command("stripes ec " + id);
    long file = open(path, O_RDWR);
    JniAdapterBridge.rebuildObject(adapter, 0, file, 0, 5, new int[] {1});
    assertEquals(stripes, cluster.command("stripes ec " + id));
    assertFalse(JniAdapterBridge.convertEcEncryption(adapter, 0, file, 0));
    assertEquals(stripes, cluster.command("stripes ec " + id));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    assertEquals(stripes, cluster.command("stripes ec " + id));
    assertNothingLost("maintained", path, id, 0);
  }
}
