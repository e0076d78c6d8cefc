package com.kelvane.testing;

import java.nio.charset.StandardCharsets;

/** The 64-bit string hash of the C++ standard library on this platform, written independently. */
public final class StdHash {
  private StdHash() {}

  private static final long MUL = (0xc6a4a793L << 32) + 0x5bd1e995L;
  private static final long SEED = 0xc70f6907L;

  private static long shiftMix(long v) {
    return v ^ (v >>> 47);
  }

  public static long hash(String text) {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    int len = bytes.length;
    int aligned = len & ~7;
    long hash = SEED ^ (len * MUL);
    for (int p = 0; p < aligned; p += 8) {
      long word = 0;
      for (int k = 7; k >= 0; k--) {
        word = (word << 8) | (bytes[p + k] & 0xff);
      }
      hash ^= shiftMix(word * MUL) * MUL;
      hash *= MUL;
    }
    if ((len & 7) != 0) {
      long rest = 0;
      for (int k = len - 1; k >= aligned; k--) {
        rest = (rest << 8) | (bytes[k] & 0xff);
      }
      hash ^= rest;
      hash *= MUL;
    }
    hash = shiftMix(hash) * MUL;
    return shiftMix(hash);
  }
}
