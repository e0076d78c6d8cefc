package com.kelvane.bridge;

import com.kelvane.testing.NativeProbe;

/** A service that sets logging up, then aborts in native code. */
public final class BridgeAbortChild {
  private BridgeAbortChild() {}

  public static void main(String[] args) {
    NativeProbe.loadLibrary();
    Bridge.initializeLogging("Abort_Child", "abort-child", true, "", 6);
    NativeProbe.abortProcess();
  }
}
