package com.kelvane.client;

import java.nio.ByteBuffer;

/**
 * Receives the outcome of an asynchronous native operation on a native pool thread. The buffer
 * holds one serialised message from position 0 (its remaining bytes) and is only valid until
 * the method returns.
 */
public abstract class JniCallback {
  /** The operation's result message. */
  public abstract void callOnSuccess(ByteBuffer result);

  /** A serialised RPCHeader.ErrorResponse. */
  public abstract void callOnError(ByteBuffer error);
}
