package com.kelvane.client;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.EcProbe;
import com.kelvane.testing.EcProbe.Answer;
import com.kelvane.testing.StandinCluster;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.After;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Faults of the stand-in cluster reach Java as negated errnos and error callbacks, and the
 * adapter works again once they are gone: storage devices that close every connection, a slow
 * metadata service. One adapter that gives up quickly (three attempts, a second apart).
 */
public class FaultsTest extends StandinFixture {
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0x40;
  private static final int O_DIRECT = 0x4000;
  private static final int EAGAIN = 11;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();
  private static final AtomicInteger names = new AtomicInteger();

  @BeforeClass
  public static void start() throws Exception {
    startCluster("data");
    adapter = createAdapter("--max-attempts", "3", "--retry-delay", "1", "--connect-timeout", "1");
  }

  @After
  public void clearFaults() throws Exception {
    assertEquals("ok", cluster.command("clear"));
  }

  private static String fresh(String prefix) {
    return "/data/" + prefix + "-" + names.incrementAndGet();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static void everyDevice(String command) throws Exception {
    for (int device = 1; device <= StandinCluster.DEVICES; ++device) {
      assertEquals("ok", cluster.command(command + " " + device));
    }
  }

  /** A file handle of an existing file. */
  private static long open(String path, int flags) {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, ALICE, bytes(path), flags, result, false, false,
        null, false);
    assertTrue("open gave " + size, size > 0);
    try {
      return JNI.OpenResponse.parseFrom(result).getFileHandle();
    } catch (com.google.protobuf.InvalidProtocolBufferException e) {
      throw new AssertionError(e);
    }
  }

  private static ByteBuffer direct(String text) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(text.length());
    buffer.put(bytes(text));
    return buffer;
  }

  private static String text(ByteBuffer buffer, int length) {
    byte[] read = new byte[length];
    buffer.duplicate().position(0).get(read);
    return new String(read, StandardCharsets.UTF_8);
  }

  @Test
  public void devicesDownFailDataOperationsWithAnErrnoUntilTheyAreUp() throws Exception {
    String path = fresh("down");
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), 0644, O_RDWR | O_CREAT,
        0, null);
    assertTrue("create gave " + file, file > 0);
    assertEquals(4, JniAdapterBridge.nativeWrite(adapter, 0, file, 0, direct("abcd"), 0, 4));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    long unbuffered = open(path, O_RDWR | O_DIRECT);
    long buffered = open(path, O_RDWR);

    everyDevice("down");
    ByteBuffer in = ByteBuffer.allocateDirect(4);
    // The client gives up after its attempts with EAGAIN: the devices may come back.
    int[] results = {
        JniAdapterBridge.read(adapter, 0, unbuffered, 0, 4, in),
        JniAdapterBridge.nativeWrite(adapter, 0, unbuffered, 0, direct("efgh"), 0, 4),
        JniAdapterBridge.fsync(adapter, 0, unbuffered, false),
        JniAdapterBridge.nativeWrite(adapter, 0, buffered, 4, direct("ijkl"), 0, 4),
        JniAdapterBridge.fsync(adapter, 0, buffered, false),
    };
    assertArrayEquals(new int[] {-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN}, results);

    everyDevice("up");
    assertEquals(4, JniAdapterBridge.read(adapter, 0, unbuffered, 0, 4, in));
    assertEquals("abcd", text(in, 4));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, buffered));
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, unbuffered));
  }

  @Test
  public void validateFileSizeAnswersAnErrorWhileTheDevicesAreDown() throws Exception {
    String path = fresh("validate");
    assertEquals(123, EcProbe.writeFile(adapter, path, new byte[123]));
    byte[] response = EcProbe.openResponse(adapter, path, "data", cluster.volume("data").uuid,
        false);
    assertNotNull(response);

    everyDevice("down");
    Answer failed = new Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, failed);
    failed.await();
    assertFalse(failed.success);
    RPC.RPCHeader.ErrorResponse error = RPC.RPCHeader.ErrorResponse.parseFrom(failed.message);
    assertEquals(RPC.ErrorType.RETRY, error.getErrorType());

    assertEquals("ok", cluster.command("clear"));
    Answer answered = new Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, answered);
    answered.await();
    assertTrue(answered.success);
    assertEquals(123, JNI.ValidateFileSizeResponse.parseFrom(answered.message).getFileSize());
  }

  @Test
  public void aSlowMetadataServiceIsWaitedFor() throws Exception {
    assertEquals("ok", cluster.command("delay data 2000"));
    String path = fresh("slow");
    long startNs = System.nanoTime();
    assertEquals(0, JniAdapterBridge.mkdir(adapter, 0, ALICE, bytes(path), 0755));
    long tookMs = (System.nanoTime() - startNs) / 1000000;
    assertTrue("mkdir took " + tookMs + " ms", tookMs >= 2000);
  }
}
