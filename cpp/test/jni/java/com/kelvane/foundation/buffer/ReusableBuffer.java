package com.kelvane.foundation.buffer;

import java.nio.ByteBuffer;

/** A direct buffer lent by BufferPool; give it back with BufferPool.free. */
public final class ReusableBuffer {
  private final ByteBuffer buffer;

  ReusableBuffer(ByteBuffer buffer) {
    this.buffer = buffer;
  }

  public ByteBuffer getBuffer() {
    return buffer;
  }
}
