package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.testing.NativeProbe;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Random;
import java.util.function.IntSupplier;
import java.util.zip.CRC32C;
import org.junit.BeforeClass;
import org.junit.Test;

/** NativeCrc against the JDK's CRC32C on the same bytes. */
public class NativeCrcTest {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private static int jdkCrc(byte[] bytes, int from, int to, int zeros) {
    CRC32C crc = new CRC32C();
    crc.update(bytes, from, to - from);
    crc.update(new byte[Math.max(0, zeros)]);
    return (int) crc.getValue();
  }

  private static ByteBuffer direct(byte[] bytes) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(bytes.length);
    buffer.put(bytes).clear();
    return buffer;
  }

  @Test
  public void everyVariantMatchesTheJdkOnRandomRanges() {
    Random random = new Random(75);
    for (int i = 0; i < 40; i++) {
      // Mostly short inputs, some up to 1 MiB: both sides of the inline limit and many blocks.
      int length = i % 8 == 0 ? random.nextInt(1 << 20) + 1 : random.nextInt(9000);
      byte[] bytes = new byte[length];
      random.nextBytes(bytes);
      int from = random.nextInt(length + 1);
      int to = from + random.nextInt(length - from + 1);
      int split = from + random.nextInt(to - from + 1);
      int padding = random.nextInt(3001);
      ByteBuffer buffer = direct(bytes);
      String where = "case " + i + " [" + from + ", " + to + ") of " + length;
      int expected = jdkCrc(bytes, from, to, 0);
      assertEquals(where, expected, NativeCrc.computeCrc32iScsi(buffer, from, to));
      assertEquals(where, expected, NativeCrc.computeCrc32iScsiForByteArray(bytes, from, to));
      assertEquals(where, expected, NativeCrc.updateCrc32iScsi(
          NativeCrc.computeCrc32iScsi(buffer, from, split), buffer, split, to));
      assertEquals(where, expected, NativeCrc.updateCrc32iScsiForByteArray(
          NativeCrc.computeCrc32iScsiForByteArray(bytes, from, split), bytes, split, to));
      int padded = jdkCrc(bytes, from, to, padding);
      assertEquals(where, padded,
          NativeCrc.computeCrc32iScsiWithPadding(buffer, padding, from, to));
      assertEquals(where, padded,
          NativeCrc.computeCrc32iScsiWithPaddingForByteArray(bytes, padding, from, to));
      // The buffer's own position and limit play no part.
      assertEquals(0, buffer.position());
      assertEquals(length, buffer.limit());
    }
  }

  @Test
  public void knownValuesAndEdges() {
    byte[] digits = "123456789".getBytes(StandardCharsets.US_ASCII);
    ByteBuffer buffer = direct(digits);
    assertEquals(0xE3069283, NativeCrc.computeCrc32iScsi(buffer, 0, 9));
    assertEquals(0xE3069283, NativeCrc.updateCrc32iScsi(
        NativeCrc.computeCrc32iScsi(buffer, 0, 4), buffer, 4, 9));
    assertEquals(0, NativeCrc.computeCrc32iScsi(buffer, 3, 3));
    assertEquals(0, NativeCrc.computeCrc32iScsiForByteArray(new byte[0], 0, 0));
    assertEquals(jdkCrc(digits, 2, 7, 3000),
        NativeCrc.computeCrc32iScsiWithPadding(buffer, 3000, 2, 7));
    for (int padding : new int[] {0, -1, Integer.MIN_VALUE}) {
      assertEquals(0xE3069283, NativeCrc.computeCrc32iScsiWithPadding(buffer, padding, 0, 9));
      assertEquals(0xE3069283,
          NativeCrc.computeCrc32iScsiWithPaddingForByteArray(digits, padding, 0, 9));
    }
  }

  private static void assertRefused(String what, IntSupplier call) {
    try {
      int result = call.getAsInt();
      fail(what + ": no exception, result " + result);
    } catch (IllegalArgumentException e) {
      assertTrue(what + ": " + e.getMessage(), e.getMessage().length() > 0);
    }
  }

  @Test
  public void refusedArgumentsThrowAndReturnZero() {
    ByteBuffer heap = ByteBuffer.allocate(16);
    ByteBuffer buffer = ByteBuffer.allocateDirect(16);
    byte[] array = new byte[16];
    long[][] badRanges = {{-1, 4}, {5, 4}, {0, 17}, {17, 17}, {0, Long.MAX_VALUE}};
    assertRefused("heap buffer", () -> NativeCrc.computeCrc32iScsi(heap, 0, 4));
    assertRefused("heap buffer update", () -> NativeCrc.updateCrc32iScsi(7, heap, 0, 4));
    assertRefused("heap buffer padding",
        () -> NativeCrc.computeCrc32iScsiWithPadding(heap, 10, 0, 4));
    assertRefused("null buffer", () -> NativeCrc.computeCrc32iScsi(null, 0, 0));
    assertRefused("null array", () -> NativeCrc.computeCrc32iScsiForByteArray(null, 0, 0));
    assertRefused("null array update",
        () -> NativeCrc.updateCrc32iScsiForByteArray(7, null, 0, 0));
    assertRefused("null array padding",
        () -> NativeCrc.computeCrc32iScsiWithPaddingForByteArray(null, 1, 0, 0));
    for (long[] range : badRanges) {
      String where = "[" + range[0] + ", " + range[1] + ")";
      assertRefused(where, () -> NativeCrc.computeCrc32iScsi(buffer, range[0], range[1]));
      assertRefused(where, () -> NativeCrc.updateCrc32iScsi(1, buffer, range[0], range[1]));
      assertRefused(where,
          () -> NativeCrc.computeCrc32iScsiWithPadding(buffer, 1, range[0], range[1]));
      assertRefused(where,
          () -> NativeCrc.computeCrc32iScsiForByteArray(array, range[0], range[1]));
      assertRefused(where,
          () -> NativeCrc.updateCrc32iScsiForByteArray(1, array, range[0], range[1]));
      assertRefused(where, () -> NativeCrc.computeCrc32iScsiWithPaddingForByteArray(
          array, 1, range[0], range[1]));
    }
  }
}
