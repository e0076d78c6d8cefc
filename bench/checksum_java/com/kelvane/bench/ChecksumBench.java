package com.kelvane.bench;

import com.kelvane.bridge.NativeCrc;
import com.kelvane.bridge.NativeMD5;
import java.nio.ByteBuffer;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.zip.CRC32C;

/** The Java loops of checksum_bridge_bench: `calls` checksums of the first `length` bytes. */
public final class ChecksumBench {
  private ChecksumBench() {}

  public static int nativeCrcDirect(ByteBuffer buffer, int length, int calls) {
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      sum ^= NativeCrc.computeCrc32iScsi(buffer, 0, length);
    }
    return sum;
  }

  public static int nativeCrcArray(byte[] array, int length, int calls) {
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      sum ^= NativeCrc.computeCrc32iScsiForByteArray(array, 0, length);
    }
    return sum;
  }

  public static int jdkCrcDirect(ByteBuffer buffer, int length, int calls) {
    CRC32C crc = new CRC32C();
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      crc.reset();
      buffer.limit(length).position(0);
      crc.update(buffer);
      sum ^= (int) crc.getValue();
    }
    return sum;
  }

  public static int jdkCrcArray(byte[] array, int length, int calls) {
    CRC32C crc = new CRC32C();
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      crc.reset();
      crc.update(array, 0, length);
      sum ^= (int) crc.getValue();
    }
    return sum;
  }

  public static int nativeMd5Direct(ByteBuffer buffer, int length, int calls) {
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      NativeMD5 md5 = new NativeMD5();
      md5.initialize();
      md5.nativeUpdateMd5(buffer, 0, length);
      sum ^= md5.compute()[0];
    }
    return sum;
  }

  public static int jdkMd5Array(byte[] array, int length, int calls)
      throws NoSuchAlgorithmException {
    MessageDigest md5 = MessageDigest.getInstance("MD5");
    int sum = 0;
    for (int i = 0; i < calls; i++) {
      md5.update(array, 0, length);
      sum ^= md5.digest()[0];
    }
    return sum;
  }
}
