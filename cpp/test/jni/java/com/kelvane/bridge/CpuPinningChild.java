package com.kelvane.bridge;

import com.kelvane.testing.NativeProbe;
import java.util.Arrays;
import java.util.HexFormat;

/**
 * What CpuPinningTest runs in a child JVM (restricted CPUs, another user, a fake sysfs): prints
 * the answer of one CpuPinning call on standard output, on a line that starts with "=".
 *   cores: getAvailableCores, comma-separated
 *   rt: trySetRTPriority(10, 5), then the log lines it wrote
 *   cpuinfo: nativeGetCpuInfo in hex
 */
public final class CpuPinningChild {
  private CpuPinningChild() {}

  public static void main(String[] args) {
    NativeProbe.loadLibrary();
    switch (args[0]) {
      case "cores":
        System.out.println("=" + Arrays.toString(CpuPinning.getAvailableCores()));
        break;
      case "rt":
        NativeProbe.takeLogLines();
        System.out.println("=" + CpuPinning.trySetRTPriority(10, 5));
        for (String line : NativeProbe.takeLogLines()) {
          System.out.println(line);
        }
        break;
      case "cpuinfo":
        System.out.println("=" + HexFormat.of().formatHex(CpuPinning.nativeGetCpuInfo()));
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }
}
