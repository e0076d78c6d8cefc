package com.kelvane.bridge;

/**
 * The calling thread's CPU placement, scheduling and name, and facts about the host's CPUs.
 * Each method acts on the calling thread only; any thread.
 */
public final class CpuPinning {
  private CpuPinning() {}

  /** Pins the calling thread to `core`; false when the kernel refused (or core is outside). */
  public static native boolean pinToCore(int core);

  /** Pins to the listed cores that exist; null throws IllegalArgumentException. */
  public static native boolean pinToCores(int[] cores);

  /** The CPUs the calling thread may run on, ascending. */
  public static native int[] getAvailableCores();

  /** The CPU that last received the socket's packets, or -1. */
  public static native int getIncomingCoreForSocket(int socketFd);

  /** sched_setscheduler of the calling thread: 0 or the errno value. */
  public static native int setScheduling(int policy, int priority);

  /** The calling thread's kernel name (its first 15 bytes): 0 or the error number. */
  public static native int setNativeThreadName(String name);

  /** The calling thread's nice level: 0 or the errno value. */
  public static native int setPriority(int niceLevel);

  /** SCHED_RR at rtPriority (0), else the nice level (-1, with a warning), else -2. */
  public static native int trySetRTPriority(int rtPriority, int niceLevel);

  /** The serialised CpuInfo message of the host. */
  public static native byte[] nativeGetCpuInfo();
}
