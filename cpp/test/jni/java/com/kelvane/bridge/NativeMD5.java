package com.kelvane.bridge;

import java.nio.ByteBuffer;

/**
 * An MD5 digest computed natively. initialize() starts a digest, the updates feed the bytes
 * [position, limit) of a direct ByteBuffer or a byte array, compute() returns the 16 bytes and
 * ends the digest. Updating or computing without a started digest throws
 * IllegalStateException; a heap buffer, a null array or a range outside the memory throws
 * IllegalArgumentException and leaves the digest as it was. Used by one thread at a time.
 */
public final class NativeMD5 {
  /** The native digest state; 0 while there is none. */
  private long ctx;

  public native void initialize();

  public native void nativeUpdateMd5(ByteBuffer buffer, long position, long limit);

  public native void nativeUpdateMd5ForByteArray(byte[] array, long position, long limit);

  public native byte[] compute();
}
