package com.kelvane.bridge;

import java.nio.ByteBuffer;

/**
 * CRC-32C (as iSCSI defines it) of the bytes [position, limit) of a direct ByteBuffer (read in
 * place) or of a byte array. A heap buffer, a null array or a range outside the memory throws
 * IllegalArgumentException. Stateless; any thread.
 */
public final class NativeCrc {
  private NativeCrc() {}

  public static native int computeCrc32iScsi(ByteBuffer buffer, long position, long limit);

  /** Continues `crc` over the range: update(compute(A), B) == compute(AB). */
  public static native int updateCrc32iScsi(int crc, ByteBuffer buffer, long position,
      long limit);

  public static native int computeCrc32iScsiForByteArray(byte[] array, long position,
      long limit);

  public static native int updateCrc32iScsiForByteArray(int crc, byte[] array, long position,
      long limit);

  /** The CRC of the range followed by paddingBytes zero bytes (none when not positive). */
  public static native int computeCrc32iScsiWithPadding(ByteBuffer buffer, int paddingBytes,
      long position, long limit);

  public static native int computeCrc32iScsiWithPaddingForByteArray(byte[] array,
      int paddingBytes, long position, long limit);
}
