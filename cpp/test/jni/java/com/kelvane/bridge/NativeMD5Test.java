package com.kelvane.bridge;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import com.kelvane.testing.NativeProbe;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.HexFormat;
import java.util.Random;
import org.junit.BeforeClass;
import org.junit.Test;

/** NativeMD5 against the JDK's MessageDigest and openssl, and its use without a state. */
public class NativeMD5Test {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private static byte[] jdkMd5(byte[]... pieces) throws Exception {
    MessageDigest md5 = MessageDigest.getInstance("MD5");
    for (byte[] piece : pieces) {
      md5.update(piece);
    }
    return md5.digest();
  }

  private static ByteBuffer direct(byte[] bytes) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(bytes.length);
    buffer.put(bytes).clear();
    return buffer;
  }

  @Test
  public void digestsMatchTheJdkOnRandomRanges() throws Exception {
    Random random = new Random(5);
    for (int i = 0; i < 24; i++) {
      int length = i % 6 == 0 ? random.nextInt(1 << 20) + 1 : random.nextInt(5000);
      byte[] bytes = new byte[length];
      random.nextBytes(bytes);
      int from = random.nextInt(length + 1);
      int to = from + random.nextInt(length - from + 1);
      int split = from + random.nextInt(to - from + 1);
      byte[] first = java.util.Arrays.copyOfRange(bytes, from, split);
      byte[] second = java.util.Arrays.copyOfRange(bytes, split, to);
      NativeMD5 md5 = new NativeMD5();
      md5.initialize();
      // The two kinds of memory mixed in one digest.
      if (i % 2 == 0) {
        md5.nativeUpdateMd5(direct(bytes), from, split);
        md5.nativeUpdateMd5ForByteArray(bytes, split, to);
      } else {
        md5.nativeUpdateMd5ForByteArray(bytes, from, split);
        md5.nativeUpdateMd5(direct(bytes), split, to);
      }
      assertArrayEquals("case " + i, jdkMd5(first, second), md5.compute());
    }
    NativeMD5 empty = new NativeMD5();
    empty.initialize();
    assertArrayEquals(jdkMd5(), empty.compute());
  }

  @Test
  public void digestOfAFileEqualsOpenssl() throws Exception {
    byte[] bytes = new byte[70000];
    new Random(3).nextBytes(bytes);
    Path file = Files.createTempFile("kelvane-md5", ".bin");
    try {
      Files.write(file, bytes);
      Process openssl = new ProcessBuilder("openssl", "dgst", "-md5", "-r", file.toString())
                            .redirectErrorStream(true)
                            .start();
      ByteArrayOutputStream output = new ByteArrayOutputStream();
      openssl.getInputStream().transferTo(output);
      assertEquals(0, openssl.waitFor());
      String expected = output.toString(StandardCharsets.US_ASCII).split(" ")[0];
      NativeMD5 md5 = new NativeMD5();
      md5.initialize();
      md5.nativeUpdateMd5ForByteArray(Files.readAllBytes(file), 0, bytes.length);
      assertEquals(expected, HexFormat.of().formatHex(md5.compute()));
    } finally {
      Files.delete(file);
    }
  }

  private static void assertThrows(Class<? extends RuntimeException> type, String message,
      Runnable call) {
    try {
      call.run();
      fail("no exception");
    } catch (RuntimeException e) {
      assertEquals(type, e.getClass());
      if (message != null) {
        assertEquals(message, e.getMessage());
      }
    }
  }

  @Test
  public void useWithoutAStateThrows() throws Exception {
    String missing = "MD5 state is not initialised";
    byte[] bytes = {1, 2, 3};
    NativeMD5 fresh = new NativeMD5();
    assertThrows(IllegalStateException.class, missing,
        () -> fresh.nativeUpdateMd5ForByteArray(bytes, 0, 3));
    assertThrows(IllegalStateException.class, missing,
        () -> fresh.nativeUpdateMd5(direct(bytes), 0, 3));
    assertThrows(IllegalStateException.class, missing, fresh::compute);

    NativeMD5 used = new NativeMD5();
    used.initialize();
    used.nativeUpdateMd5ForByteArray(bytes, 0, 3);
    assertArrayEquals(jdkMd5(bytes), used.compute());
    assertThrows(IllegalStateException.class, missing, used::compute);
    assertThrows(IllegalStateException.class, missing,
        () -> used.nativeUpdateMd5ForByteArray(bytes, 0, 3));
    // Started again after use, and restarted over a live state: each digest starts empty.
    used.initialize();
    used.nativeUpdateMd5ForByteArray(bytes, 0, 1);
    used.initialize();
    used.nativeUpdateMd5ForByteArray(bytes, 1, 3);
    assertArrayEquals(jdkMd5(new byte[] {2, 3}), used.compute());
  }

  @Test
  public void refusedUpdatesLeaveTheDigestAlone() throws Exception {
    byte[] bytes = {4, 5, 6, 7};
    NativeMD5 md5 = new NativeMD5();
    md5.initialize();
    md5.nativeUpdateMd5ForByteArray(bytes, 0, 2);
    ByteBuffer buffer = direct(bytes);
    assertThrows(IllegalArgumentException.class, "Non-direct ByteBuffers are not supported",
        () -> md5.nativeUpdateMd5(ByteBuffer.wrap(bytes), 0, 4));
    assertThrows(IllegalArgumentException.class, null,
        () -> md5.nativeUpdateMd5ForByteArray(null, 0, 0));
    assertThrows(IllegalArgumentException.class, null, () -> md5.nativeUpdateMd5(null, 0, 0));
    long[][] badRanges = {{-1, 2}, {3, 2}, {0, 5}, {0, 1L << 32}};
    for (long[] range : badRanges) {
      assertThrows(IllegalArgumentException.class, null,
          () -> md5.nativeUpdateMd5(buffer, range[0], range[1]));
      assertThrows(IllegalArgumentException.class, null,
          () -> md5.nativeUpdateMd5ForByteArray(bytes, range[0], range[1]));
    }
    md5.nativeUpdateMd5(buffer, 2, 4);
    assertArrayEquals(jdkMd5(bytes), md5.compute());
  }
}
