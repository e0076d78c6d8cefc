package com.kelvane.foundation;

import com.kelvane.proto.RPC;

/** A failure with a POSIX errno, raised by native code and by Java callers alike. */
public class PosixErrorException extends Exception {
  private final RPC.POSIXErrno errno;

  public PosixErrorException(RPC.POSIXErrno errno, String message, Object... arguments) {
    super(arguments == null || arguments.length == 0 ? message : String.format(message, arguments));
    this.errno = errno;
  }

  /** Null when native code passed a number that is no POSIXErrno value. */
  public RPC.POSIXErrno getErrno() {
    return errno;
  }
}
