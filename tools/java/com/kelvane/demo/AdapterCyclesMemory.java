package com.kelvane.demo;

import com.kelvane.bridge.Bridge;
import com.kelvane.client.JniAdapterBridge;
import com.kelvane.testing.StandinCluster;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Creates and releases an adapter on the stand-in cluster again and again, as a Java service
 * that cycles adapters does, and prints the process's resident size, threads and descriptors
 * along the way. The first two cycles build what a process builds once; the size after them is
 * the baseline. Exits 1 when the last cycle's size is more than the allowed megabytes above it.
 *
 * <p>Arguments: cycles (default 1000), allowed growth in MB (default 5). System properties:
 * kelvane.library (the library to load) and kelvane.cluster (the stand-in cluster program).
 * scripts/adapter-cycles-memory.sh runs it.
 */
public final class AdapterCyclesMemory {
  private static long residentKb() throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    throw new IllegalStateException("no VmRSS in /proc/self/status");
  }

  private static int descriptors() {
    String[] names = new java.io.File("/proc/self/fd").list();
    return names == null ? -1 : names.length;
  }

  public static void main(String[] args) throws Exception {
    int cycles = args.length > 0 ? Integer.parseInt(args[0]) : 1000;
    long allowedKb = (args.length > 1 ? Long.parseLong(args[1]) : 5) * 1024;
    System.load(System.getProperty("kelvane.library"));
    Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
    long baselineKb = 0;
    long lastKb = 0;
    try (StandinCluster cluster = new StandinCluster(new String[] {"cycles"})) {
      for (int i = 1; i <= cycles; ++i) {
        long handle = JniAdapterBridge.createAdapter(
            new String[] {cluster.registry()}, new String[0], 24, false, null);
        if (handle == 0 || !JniAdapterBridge.releaseAdapter(handle)) {
          throw new IllegalStateException("cycle " + i + " failed");
        }
        if (i == 2 || i % 100 == 0 || i == cycles) {
          System.gc();
          lastKb = residentKb();
          if (i == 2) baselineKb = lastKb;
          System.out.printf("cycle %d: resident %d KB (%+d KB), threads %d, descriptors %d%n",
                            i, lastKb, lastKb - baselineKb, Thread.activeCount(), descriptors());
        }
      }
    }
    if (lastKb - baselineKb > allowedKb) {
      System.out.printf("grew by %d KB over %d cycles, more than %d KB%n",
                        lastKb - baselineKb, cycles - 2, allowedKb);
      System.exit(1);
    }
  }
}
