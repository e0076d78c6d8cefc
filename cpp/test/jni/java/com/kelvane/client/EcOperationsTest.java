package com.kelvane.client;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.foundation.PosixErrorException;
import com.kelvane.foundation.buffer.BufferPool;
import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.EcProbe;
import com.kelvane.testing.EcProbe.Answer;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The erasure-coding maintenance exports on replicated files of the stand-in cluster: the
 * queries answered on the "jni" pool, the repairs' refusals as PosixErrorException and the
 * consistency check's error record.
 */
public class EcOperationsTest extends StandinFixture {
  // A replicated file's one segment covers every offset from 0 on: no segment starts here.
  private static final long NO_SEGMENT = -1;
  private static StandinCluster.Volume data;

  @BeforeClass
  public static void start() throws Exception {
    startCluster("data");
    data = cluster.volume("data");
    adapter = createAdapter();
  }

  @AfterClass
  public static void stop() {
    // Release waits for the adapter's tasks: every answer is delivered and its buffer back.
    long released = adapter;
    adapter = 0;
    assertTrue(JniAdapterBridge.releaseAdapter(released));
    assertEquals(0, BufferPool.outstanding());
    for (String operation : new String[] {"VALIDATE_FILE_SIZE_ASYNC", "GET_REBUILD_STATE_ASYNC"}) {
      assertEquals(0, NativeProbe.metricValue("/jni/ops_in_flight", "op=" + operation));
    }
  }

  /** A replicated file of `size` bytes, and the metadata service's answer to opening it. */
  private static byte[] fileWithAnswer(String name, int size) {
    String path = "/data/" + name;
    assertEquals(size, EcProbe.writeFile(adapter, path, new byte[size]));
    byte[] answer = EcProbe.openResponse(adapter, path, "data", data.uuid, false);
    assertNotNull(answer);
    return answer;
  }

  private static RPC.RPCHeader.ErrorResponse errorOf(Answer answer) throws Exception {
    assertFalse("answered with success", answer.success);
    return RPC.RPCHeader.ErrorResponse.parseFrom(answer.message);
  }

  @Test
  public void validateFileSizeAnswersWithTheFileSize() throws Exception {
    byte[] response = fileWithAnswer("sized", 12345);
    long total = NativeProbe.metricValue("/jni/ops_total", "op=VALIDATE_FILE_SIZE_ASYNC");
    Answer answer = new Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, answer);
    answer.await();
    assertTrue(answer.success);
    assertEquals(12345, JNI.ValidateFileSizeResponse.parseFrom(answer.message).getFileSize());
    assertEquals(total + 1,
        NativeProbe.metricValue("/jni/ops_total", "op=VALIDATE_FILE_SIZE_ASYNC"));
  }

  @Test
  public void rebuildStateOfAReplicatedFileIsAnIoError() throws Exception {
    byte[] response = fileWithAnswer("replicated", 100);
    NativeProbe.takeLogLines();
    // {segment offset, what the file layer says}
    Object[][] cases = {
        {0L, "Calling GetRebuildState on a file that does not support it:"},
        {NO_SEGMENT, "segment_start_offset" + NO_SEGMENT + " does not exist on file"},
    };
    for (Object[] c : cases) {
      Answer answer = new Answer();
      JniAdapterBridge.getRebuildStateAsync(adapter, response, (Long) c[0], answer);
      RPC.RPCHeader.ErrorResponse error = errorOf(answer.await());
      assertEquals(RPC.ErrorType.IO_ERROR, error.getErrorType());
      assertFalse(error.hasPosixErrno());
      assertTrue(error.getErrorMessage(), error.getErrorMessage().contains((String) c[1]));
      assertEquals(1, answer.answers);
    }
    assertEquals(2, NativeProbe.logLinesContaining("Unexpected exception: ").size());
  }

  @Test
  public void queriesWithoutAUsableAdapterOrAnswerAreAnsweredWithEinval() throws Exception {
    byte[] response = fileWithAnswer("einval", 10);
    // {adapter handle, open answer}
    Object[][] cases = {
        {adapter, new byte[] {(byte) 0xff, (byte) 0xff, 0x01}},
        {0L, response},
    };
    for (Object[] c : cases) {
      Answer answer = new Answer();
      JniAdapterBridge.validateFileSizeAsync((Long) c[0], (byte[]) c[1], answer);
      RPC.RPCHeader.ErrorResponse error = errorOf(answer.await());
      assertEquals(RPC.ErrorType.ERRNO, error.getErrorType());
      assertEquals(RPC.POSIXErrno.POSIX_ERROR_EINVAL, error.getPosixErrno());
    }
    try {
      JniAdapterBridge.getRebuildStateAsync(adapter, response, 0, null);
      fail("no exception for a null callback");
    } catch (IllegalArgumentException e) {
      assertTrue(e.getMessage().contains("no callback"));
    }
  }

  @Test
  public void fullCacheRefusesTheOperationUntilTheLimitIsBack() throws Exception {
    byte[] response = fileWithAnswer("refused", 7);
    // Every usage ratio is above -1; the option is read at the start of every task.
    long strict = createAdapter("--jni_max_cache_usage=-1");
    try {
      Answer refused = new Answer();
      JniAdapterBridge.validateFileSizeAsync(adapter, response, refused);
      RPC.RPCHeader.ErrorResponse error = errorOf(refused.await());
      assertEquals(RPC.ErrorType.QUEUE_FULL, error.getErrorType());
      assertFalse(error.hasPosixErrno());
      assertEquals("Maximum cache usage reached", error.getErrorMessage());
    } finally {
      assertTrue(JniAdapterBridge.releaseAdapter(strict));
    }
    // An adapter made without the option puts the default back.
    assertTrue(JniAdapterBridge.releaseAdapter(createAdapter()));
    Answer answer = new Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, answer);
    assertTrue(answer.await().success);
  }

  private interface Repair {
    void run(long fileHandle) throws PosixErrorException;
  }

  private static Exception failureOf(Repair repair, long fileHandle) {
    try {
      repair.run(fileHandle);
    } catch (Exception e) {
      return e;
    }
    fail("no exception");
    return null;
  }

  @Test
  public void repairsOfAReplicatedFileRaiseTheSegmentsRefusal() throws Exception {
    assertEquals(10, EcProbe.writeFile(adapter, "/data/repaired", new byte[10]));
    long writable = EcProbe.openFile(adapter, "/data/repaired", true);
    long readOnly = EcProbe.openFile(adapter, "/data/repaired", false);
    assertTrue(writable > 0 && readOnly > 0);
    try {
      // {repair, the segment's refusal}
      Object[][] cases = {
          {(Repair) fh -> JniAdapterBridge.nativeCatchUp(adapter, 0, fh, 0, new int[] {1}),
              "CatchUp"},
          {(Repair) fh -> JniAdapterBridge.rebuildObject(adapter, 3, fh, 0, 2, new int[0]),
              "RebuildObject"},
          {(Repair) fh -> JniAdapterBridge.rebuildStripes(adapter, 6, fh, 0, new int[] {0, 63}),
              "RebuildStripes"},
          {(Repair) fh -> assertFalse(JniAdapterBridge.convertEcEncryption(adapter, 0, fh, 0)),
              "ConvertEcEncryption"},
      };
      for (Object[] c : cases) {
        Exception e = failureOf((Repair) c[0], writable);
        assertTrue(e.toString(), e instanceof PosixErrorException);
        assertEquals(RPC.POSIXErrno.POSIX_ERROR_EIO, ((PosixErrorException) e).getErrno());
        assertTrue(e.getMessage(), e.getMessage().startsWith(
            "Unexpected error: Calling " + c[1] + " on a file that does not support it:"));
        // A read-only handle may not repair.
        e = failureOf((Repair) c[0], readOnly);
        assertEquals(RPC.POSIXErrno.POSIX_ERROR_EPERM, ((PosixErrorException) e).getErrno());
      }
      // A stripe beyond the 64 a segment can have is refused by the adapter.
      Exception e = failureOf(
          fh -> JniAdapterBridge.rebuildStripes(adapter, 0, fh, 0, new int[] {64}), writable);
      assertEquals(RPC.POSIXErrno.POSIX_ERROR_EINVAL, ((PosixErrorException) e).getErrno());
    } finally {
      assertEquals(0, EcProbe.closeFile(adapter, writable));
      assertEquals(0, EcProbe.closeFile(adapter, readOnly));
    }
  }

  @Test
  public void repairsRefuseArgumentsTheyCannotUse() {
    // {repair on file handle 7 (never dereferenced), what the message names}
    Object[][] cases = {
        {(Repair) fh -> JniAdapterBridge.nativeCatchUp(adapter, 0, 0, 0, new int[0]),
            "no file handle"},
        {(Repair) fh -> JniAdapterBridge.rebuildStripes(adapter, 0, fh, 0, null),
            "no stripes array"},
        {(Repair) fh -> JniAdapterBridge.rebuildObject(adapter, 7, fh, 0, 0, new int[0]),
            "unknown retry mode 7"},
        {(Repair) fh -> JniAdapterBridge.convertEcEncryption(0, 0, fh, 0),
            "no client adapter"},
    };
    for (Object[] c : cases) {
      Exception e = failureOf((Repair) c[0], 7);
      assertTrue(e.toString(), e instanceof IllegalArgumentException);
      assertTrue(e.getMessage(), e.getMessage().contains((String) c[1]));
    }
  }

  private static final byte[] NO_EC_ERROR = {0x08, 0x00, 0x12, 0x00};

  private static byte[] content(ByteBuffer buffer) {
    byte[] bytes = new byte[buffer.limit()];
    buffer.duplicate().position(0).get(bytes);
    return bytes;
  }

  @Test
  public void consistencyCheckReportsInItsBuffer() throws Exception {
    assertEquals(10, EcProbe.writeFile(adapter, "/data/checked", new byte[10]));
    long fh = EcProbe.openFile(adapter, "/data/checked", true);
    assertTrue(fh > 0);
    try {
      // No segment at the offset: nothing to check, the buffer says no error.
      ByteBuffer buffer = ByteBuffer.allocateDirect(64);
      buffer.put(0, (byte) 0x55);
      assertEquals(0, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, fh, NO_SEGMENT,
          buffer));
      assertEquals(4, buffer.limit());
      assertArrayEquals(NO_EC_ERROR, content(buffer));

      // A replicated segment cannot be checked: EIO, the buffer still says no error code.
      buffer = ByteBuffer.allocateDirect(64);
      assertEquals(-5, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, fh, 0, buffer));
      assertArrayEquals(NO_EC_ERROR, content(buffer));

      // Buffers that cannot hold the record: logged, the check runs all the same.
      NativeProbe.takeLogLines();
      ByteBuffer small = ByteBuffer.allocateDirect(3);
      ByteBuffer heap = ByteBuffer.allocate(64);
      assertEquals(0, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, fh, NO_SEGMENT,
          small));
      assertEquals(0, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, fh, NO_SEGMENT,
          heap));
      assertEquals(0, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, fh, NO_SEGMENT,
          null));
      assertEquals(3, small.limit());
      assertEquals(64, heap.limit());
      List<String> lines =
          NativeProbe.logLinesContaining("Failed to serialize JniEcError to given buffer. ");
      assertEquals(2, lines.size());
      assertTrue(lines.get(0), lines.get(0).endsWith("buffer. 4 3"));
      assertTrue(lines.get(1), lines.get(1).endsWith("buffer. 4 -1"));

      // Arguments it cannot use.
      assertEquals(-22, JniAdapterBridge.checkConsistencyAndRepair(adapter, 0, 0, 0, buffer));
      assertEquals(-22, JniAdapterBridge.checkConsistencyAndRepair(adapter, 9, fh, 0, buffer));
      assertEquals(-22, JniAdapterBridge.checkConsistencyAndRepair(0, 0, fh, 0, buffer));
    } finally {
      assertEquals(0, EcProbe.closeFile(adapter, fh));
    }
  }

  @Test
  public void erasureCodingFailureIsReportedInTheErrorBuffer() throws Exception {
    final int inconsistent = JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_INCONSISTENT
        .getNumber();
    ByteBuffer buffer = ByteBuffer.allocateDirect(64);
    assertEquals(-1, EcProbe.handleEcError(1, inconsistent, "segment 0 differs", buffer));
    JNI.JniEcError error = JNI.JniEcError.parseFrom(content(buffer));
    assertEquals(JNI.JniEcError.EcErrorCode.CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
        error.getEcErrorCode());
    assertEquals("segment 0 differs", error.getMessage());

    // Without a buffer only the errno; with one too small, -5 and the buffer as it was.
    assertEquals(-11, EcProbe.handleEcError(11, 26, "leased", null));
    NativeProbe.takeLogLines();
    ByteBuffer small = ByteBuffer.allocateDirect(8);
    assertEquals(-5, EcProbe.handleEcError(1, inconsistent, "segment 0 differs", small));
    assertEquals(8, small.limit());
    assertEquals(1, NativeProbe.logLinesContaining(
        "Failed to serialize JniEcError to given buffer. 21 8").size());
    // A failure without an errno is an I/O error, not the end of the process.
    assertEquals(-5, EcProbe.handleEcError(0, inconsistent, "no errno", buffer));
  }
}
