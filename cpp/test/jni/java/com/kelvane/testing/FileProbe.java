package com.kelvane.testing;

/** What the file exports' tests read of the file layer (library loaded by NativeProbe). */
public final class FileProbe {
  private FileProbe() {}

  static {
    NativeProbe.loadLibrary();
  }

  /** The file handles open in the process. */
  public static native long openFileHandles();
}
