package com.kelvane.bridge;

/**
 * The service-wide natives of libkelvane.so that are not tied to one adapter: logging and the
 * journal, host facts, the process-wide status pages, the buffer pool and the metrics. Loads
 * nothing: the caller loads the library first. A null String argument throws
 * IllegalArgumentException unless said otherwise.
 */
public final class Bridge {
  private Bridge() {}

  /**
   * Sets up the process's logging; the first call a service makes. The service type is
   * lower-cased for the journal fields; logLevel runs from 0 (Emergency) to 8 (Trace). With
   * crash reporting enabled, an abort then writes a crash dump and ends the process with
   * status 1. A later call changes the journal fields, the UUID and the level only.
   */
  public static native void initializeLogging(String serviceType, String serviceUuid,
      boolean logToStdout, String logFile, int logLevel);

  /**
   * Writes one journal record with the service's fields. The two middle strings are not
   * written and may be null.
   */
  public static native void logToJournald(int priority, String unused1, String unused2,
      String message);

  /**
   * The log page's journal view for the options in request ("/"-separated); with html a whole
   * escaped page, unless the view is empty.
   */
  public static native String getJournalctlContent(String request, boolean html);

  /** The machine id as 32 lower-case hex digits; "" when it cannot be read. */
  public static native String getMachineUuid();

  /** True when the process was started by systemd. */
  public static native boolean isSystemdActive();

  /** Kernel clock ticks per second (sysconf), -1 on failure. */
  public static native long getKernelClockTickRate();

  /** The distribution's name and version. */
  public static native String getOsNameAndVersion();

  /** The statvfs record of path as 112 raw bytes; null on failure. */
  public static native byte[] internalStatvfs(String path);

  /**
   * Registers the process-wide status pages and the landing pages "/" and "/internal", and
   * starts the host metrics. A second call changes nothing. Needs the buffer pool: without
   * one it throws IllegalStateException and registers nothing.
   */
  public static native void setupStatusServer();

  /** The process-wide status server's answer for uri. */
  public static native String getStatusPage(String uri);

  /**
   * Sets up the process's buffer pool; call it once before the first adapter. With rdmaEnabled
   * the RDMA device contexts are started with the device, port, GID index (-1: chosen) and flow
   * label ("disabled", "random" or a comma-separated list; anything else is logged and read as
   * "disabled"); when they start, every pool buffer is registered with every device and is
   * readable by any connected peer through its remote key; when they cannot, the pool is plain
   * memory and a warning says why. useTestVerbs (which needs rdmaEnabled) registers the buffers
   * with the in-process test devices instead and reads no other argument. A null device or
   * flow label, or useTestVerbs without rdmaEnabled, throws IllegalArgumentException; a pool
   * that is already set up IllegalStateException.
   */
  public static native void initializeBufferPool(boolean rdmaEnabled, String rdmaDevice,
      int rdmaPort, int rdmaGidIndex, String rdmaFlowLabel, boolean useTestVerbs);

  /**
   * Frees the buffer pool. Throws IllegalStateException while adapters are still alive; does
   * nothing without a pool.
   */
  public static native void shutdownBufferPool();

  /** A serialised MetricDescriptionList of every registered metric, in name order. */
  public static native byte[] serializeMetricDescriptions();

  /**
   * A serialised MetricStreamList of the metrics named (null elements skipped), or of every
   * metric when no name is given. A null array throws IllegalArgumentException.
   */
  public static native byte[] serializeMetricStreams(String[] names);

  /**
   * Starts one refresh of the kernel's TCP statistics of the host's established connections;
   * returns at once. On a native thread, handler then gets
   * handleNetlinkStatistics(String remoteAddress, int remotePort, int retransmits,
   * long totalRetransmits, long rtoMicros, long rttMicros, long deliveryRate) for each
   * connection end, IPv4 then IPv6, and endOfNetlinkStatistics() once. False, with nothing
   * started, for a null handler or one without both methods; true when a refresh is already
   * running (no second refresh, no callback for this request; the previous refresh may still be
   * finishing just after its end mark). Exceptions the handler throws are logged and cleared.
   */
  public static native boolean triggerNetlinkStatistics(Object handler);

  /** The same, delivering only connections with a retransmission outstanding. */
  public static native boolean triggerNetlinkStatisticsOnlyRetransmit(Object handler);
}
