package com.kelvane.client;

import static com.kelvane.client.SyncExportFixture.ALICE;
import static com.kelvane.client.SyncExportFixture.O_CREAT;
import static com.kelvane.client.SyncExportFixture.O_RDONLY;
import static com.kelvane.client.SyncExportFixture.O_RDWR;
import static com.kelvane.client.SyncExportFixture.TRUNCATED_MESSAGE;
import static com.kelvane.client.SyncExportFixture.bytes;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.proto.JNI;
import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.testing.FileProbe;
import com.kelvane.testing.NativeProbe;
import java.nio.ByteBuffer;
import java.util.concurrent.Callable;
import org.junit.Test;

/** open, openById, create, read, nativeWrite, nativeTruncate, nativeMerge, fsync, close. */
public class FileOperationsTest extends SyncExportCase {
  private static int open(String path, int flags, ByteBuffer result) {
    return JniAdapterBridge.open(adapter, 0, ALICE, bytes(path), flags, result, false, false,
        null, false);
  }

  private static JNI.OpenResponse openResponse(ByteBuffer result) {
    return SyncExportFixture.parse(result, JNI.OpenResponse.parser());
  }

  private static String text(ByteBuffer buffer, int length) {
    byte[] read = new byte[length];
    buffer.duplicate().position(0).get(read);
    return new String(read, java.nio.charset.StandardCharsets.UTF_8);
  }

  @Test
  public void dataRoundTripsThroughTheFileExports() {
    String path = fixture.fresh("data", "round-trip");
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        100, null);
    assertTrue("create gave " + file, file > 0);
    ByteBuffer data = ByteBuffer.allocateDirect(16);
    data.put(bytes("0123456789abcdef"));
    // Only [3, 13) of the buffer is written, whatever its position.
    assertEquals(10, JniAdapterBridge.nativeWrite(adapter, 0, file, 0, data, 3, 13));
    assertEquals(0, JniAdapterBridge.nativeWrite(adapter, 0, file, 10, data, 5, 5));
    assertEquals(0, JniAdapterBridge.fsync(adapter, 0, file, false));
    ByteBuffer in = ByteBuffer.allocateDirect(10);
    assertEquals(10, JniAdapterBridge.read(adapter, 0, file, 0, 10, in));
    assertEquals("3456789abc", text(in, 10));
    assertEquals(0, JniAdapterBridge.nativeTruncate(adapter, 0, file, 4));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    assertEquals(4, fixture.stat(path).getPosixAttrs().getSize());

    // open answers no size; openById does.
    ByteBuffer result = ByteBuffer.allocateDirect(64);
    int size = open(path, O_RDONLY, result);
    assertTrue("open gave " + size, size > 0);
    assertEquals(size, result.limit());
    JNI.OpenResponse opened = openResponse(result);
    assertTrue(opened.hasFileHandle());
    assertTrue(opened.hasFileWasRepaired());
    assertFalse(opened.getFileWasRepaired());
    assertFalse(opened.hasFileSize());
    ByteBuffer head = ByteBuffer.allocateDirect(8);
    assertEquals(4, JniAdapterBridge.read(adapter, 0, opened.getFileHandle(), 0, 8, head));
    assertEquals("3456", text(head, 4));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, opened.getFileHandle()));

    MRCLOWLEVEL.Stat stat = fixture.stat(path);
    result.clear();
    size = JniAdapterBridge.openById(adapter, 0, ALICE, "data", stat.getFileId(), O_RDONLY, 0,
        false, false, false, result, null, false, 0);
    assertTrue("openById gave " + size, size > 0);
    JNI.OpenResponse byId = openResponse(result);
    assertEquals(4, byId.getFileSize());
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, byId.getFileHandle()));
  }

  @Test
  public void readsAndWritesCountInTheirOwnOperationEntries() {
    String path = fixture.fresh("data", "counted");
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue("create gave " + file, file > 0);
    long readsBefore = NativeProbe.operationsTotal("READ");
    long writesBefore = NativeProbe.operationsTotal("WRITE");
    ByteBuffer data = ByteBuffer.allocateDirect(4);
    data.put(bytes("abcd"));
    assertEquals(4, JniAdapterBridge.nativeWrite(adapter, 0, file, 0, data, 0, 4));
    // A read of nothing fits every direct buffer, one without capacity too.
    assertEquals(0, JniAdapterBridge.read(adapter, 0, file, 0, 0, ByteBuffer.allocateDirect(0)));
    assertEquals(0, JniAdapterBridge.read(adapter, 0, file, 2, 0, data));
    ByteBuffer in = ByteBuffer.allocateDirect(4);
    assertEquals(4, JniAdapterBridge.read(adapter, 0, file, 0, 4, in));
    assertEquals("abcd", text(in, 4));
    assertEquals(readsBefore + 3, NativeProbe.operationsTotal("READ"));
    assertEquals(writesBefore + 1, NativeProbe.operationsTotal("WRITE"));
    assertEquals(0, NativeProbe.operationsInFlight("READ"));
    assertEquals(0, NativeProbe.operationsInFlight("WRITE"));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  @Test
  public void anOpenAnswerThatDoesNotFitReleasesTheFile() {
    String path = fixture.fresh("data", "small-answer");
    fixture.createFile(path, 0644);
    long openBefore = FileProbe.openFileHandles();
    ByteBuffer roomy = ByteBuffer.allocateDirect(64);
    int size = open(path, O_RDONLY, roomy);
    assertTrue("open gave " + size, size > 0);
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, openResponse(roomy).getFileHandle()));

    // A buffer of exactly the answer's size takes it.
    ByteBuffer exact = ByteBuffer.allocateDirect(size);
    assertEquals(size, open(path, O_RDONLY, exact));
    assertEquals(size, exact.limit());
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, openResponse(exact).getFileHandle()));
    assertEquals(openBefore, FileProbe.openFileHandles());

    NativeProbe.takeLogLines();
    ByteBuffer small = ByteBuffer.allocateDirect(size - 1);
    assertEquals(-5, open(path, O_RDONLY, small));
    assertEquals(size - 1, small.limit());
    assertEquals(openBefore, FileProbe.openFileHandles());
    assertEquals(1, NativeProbe.logLinesContaining(
        "Failed to serialize stat to given buffer. " + size + " " + (size - 1)).size());
    // A heap buffer is no better.
    assertEquals(-5, open(path, O_RDONLY, ByteBuffer.allocate(64)));
    assertEquals(openBefore, FileProbe.openFileHandles());
  }

  /** The IllegalArgumentException `call` leaves, with the value it returned beside. */
  private static String refusal(Callable<Integer> call) throws Exception {
    try {
      int value = call.call();
      fail("returned " + value + " without an exception");
    } catch (IllegalArgumentException e) {
      return e.getMessage();
    }
    return null;
  }

  @Test
  public void buffersThatAreNotDirectOrTooSmallAreRefused() throws Exception {
    String path = fixture.fresh("data", "buffers");
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue(file > 0);
    ByteBuffer heap = ByteBuffer.allocate(16);
    ByteBuffer direct = ByteBuffer.allocateDirect(16);
    String nonDirect = "Non-direct ByteBuffers are not supported";
    Object[][] cases = {
        {"read heap", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, 4, heap), nonDirect},
        {"read null", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, 4, null), nonDirect},
        {"read nothing heap", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, 0, heap), nonDirect},
        {"read nothing null", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, 0, null), nonDirect},
        {"read past capacity", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, 17, direct),
            "Read length 17 does not fit a buffer of capacity 16"},
        {"read negative", (Callable<Integer>) () -> JniAdapterBridge.read(adapter, 0, file, 0, -1, direct),
            "Read length -1 does not fit a buffer of capacity 16"},
        {"write heap", (Callable<Integer>) () -> JniAdapterBridge.nativeWrite(adapter, 0, file, 0, heap, 0, 4), nonDirect},
        {"write start below 0", (Callable<Integer>) () -> JniAdapterBridge.nativeWrite(adapter, 0, file, 0, direct, -1, 4),
            "Buffer range [-1, 4) does not fit a buffer of capacity 16"},
        {"write end before start", (Callable<Integer>) () -> JniAdapterBridge.nativeWrite(adapter, 0, file, 0, direct, 5, 4),
            "Buffer range [5, 4) does not fit a buffer of capacity 16"},
        {"write past capacity", (Callable<Integer>) () -> JniAdapterBridge.nativeWrite(adapter, 0, file, 0, direct, 0, 17),
            "Buffer range [0, 17) does not fit a buffer of capacity 16"},
    };
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      Callable<Integer> call = (Callable<Integer>) c[1];
      assertEquals((String) c[0], c[2], refusal(call));
    }
    // Nothing was written by the refused calls.
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    assertEquals(0, fixture.stat(path).getPosixAttrs().getSize());
  }

  @Test
  public void invalidArgumentsAreEinval() {
    ByteBuffer buffer = ByteBuffer.allocateDirect(64);
    String path = fixture.fresh("data", "einval");
    fixture.createFile(path, 0644);
    byte[] nul = bytes(path + "\0x");
    long openBefore = FileProbe.openFileHandles();
    Object[][] cases = {
        {"open NUL path", (Callable<Object>) () -> JniAdapterBridge.open(adapter, 0, ALICE, nul, O_RDONLY, buffer, false, false, null, false)},
        {"open null path", (Callable<Object>) () -> JniAdapterBridge.open(adapter, 0, ALICE, null, O_RDONLY, buffer, false, false, null, false)},
        {"open bad credentials", (Callable<Object>) () -> JniAdapterBridge.open(adapter, 0, TRUNCATED_MESSAGE, bytes(path), O_RDONLY, buffer, false, false, null, false)},
        {"open bad policy", (Callable<Object>) () -> JniAdapterBridge.open(adapter, 0, ALICE, bytes(path), O_RDONLY, buffer, false, false, TRUNCATED_MESSAGE, false)},
        {"open retry mode 7", (Callable<Object>) () -> JniAdapterBridge.open(adapter, 7, ALICE, bytes(path), O_RDONLY, buffer, false, false, null, false)},
        {"open retry mode -1", (Callable<Object>) () -> JniAdapterBridge.open(adapter, -1, ALICE, bytes(path), O_RDONLY, buffer, false, false, null, false)},
        {"open adapter 0", (Callable<Object>) () -> JniAdapterBridge.open(0, 0, ALICE, bytes(path), O_RDONLY, buffer, false, false, null, false)},
        {"openById null volume", (Callable<Object>) () -> JniAdapterBridge.openById(adapter, 0, ALICE, null, 2, O_RDONLY, 0, false, false, false, buffer, null, false, 0)},
        {"openById file id 0", (Callable<Object>) () -> JniAdapterBridge.openById(adapter, 0, ALICE, "data", 0, O_RDONLY, 0, false, false, false, buffer, null, false, 0)},
        {"create NUL path", (Callable<Object>) () -> JniAdapterBridge.create(adapter, 0, ALICE, nul, 0644, O_RDWR | O_CREAT, 0, null)},
        {"read handle 0", (Callable<Object>) () -> JniAdapterBridge.read(adapter, 0, 0, 0, 4, buffer)},
        {"write handle 0", (Callable<Object>) () -> JniAdapterBridge.nativeWrite(adapter, 0, 0, 0, buffer, 0, 4)},
        {"truncate handle 0", (Callable<Object>) () -> JniAdapterBridge.nativeTruncate(adapter, 0, 0, 0)},
        {"merge handle 0", (Callable<Object>) () -> JniAdapterBridge.nativeMerge(adapter, 0, 0, 4, 0)},
        {"fsync handle 0", (Callable<Object>) () -> JniAdapterBridge.fsync(adapter, 0, 0, true)},
        {"close handle 0", (Callable<Object>) () -> JniAdapterBridge.close(adapter, 0, null, 0)},
    };
    for (Object[] c : cases) {
      Object value;
      try {
        value = ((Callable<?>) c[1]).call();
      } catch (Exception e) {
        throw new AssertionError((String) c[0], e);
      }
      assertEquals((String) c[0], -22L, ((Number) value).longValue());
    }
    assertEquals(openBefore, FileProbe.openFileHandles());
  }

  @Test
  public void aMergeRangeThatEndsBeforeItBeginsIsEinvalOnALiveFile() {
    String path = fixture.fresh("data", "merge");
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue(file > 0);
    assertEquals(-22, JniAdapterBridge.nativeMerge(adapter, file, 8, 4, 0));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  @Test
  public void missingFilesAreEnoent() {
    ByteBuffer result = ByteBuffer.allocateDirect(64);
    assertEquals(-2, open(fixture.fresh("data", "missing"), O_RDONLY, result));
    assertEquals(64, result.limit());
    long created = JniAdapterBridge.create(adapter, 0, ALICE,
        bytes(fixture.fresh("data", "no-directory") + "/f"), 0644, O_RDWR | O_CREAT, 0, null);
    assertEquals(-2L, created);
  }
}
