package com.kelvane.testing;

/** Steers the test variant of the library's pwrite and pwritev calls. */
public final class DirectIoProbe {
  private DirectIoProbe() {}

  static {
    NativeProbe.loadLibrary();
  }

  /** Writes on fd report 0 bytes written from now on; -1 ends that. */
  public static native void reportZeroWrites(int fd);
}
