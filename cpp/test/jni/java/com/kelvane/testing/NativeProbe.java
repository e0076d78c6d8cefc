package com.kelvane.testing;

/**
 * What the tests read of the library's native state. Loads the library named by the system
 * property "kelvane.library" (the test variant with these natives) on first use.
 */
public final class NativeProbe {
  private NativeProbe() {}

  static {
    loadLibrary();
  }

  /** Loads the library under test once; every test class calls this before using the bridge. */
  public static synchronized void loadLibrary() {
    if (!loaded) {
      System.load(System.getProperty("kelvane.library"));
      loaded = true;
    }
  }

  private static boolean loaded;

  /**
   * The value of qualified metric `path` for `qualifier`, or of counter or gauge `path` for the
   * empty qualifier; Long.MIN_VALUE without such metric.
   */
  public static native long metricValue(String path, String qualifier);

  /** The count of JNI operation `operation` so far ("/jni/ops_total"). */
  public static long operationsTotal(String operation) {
    return metricValue("/jni/ops_total", "op=" + operation);
  }

  /** How many JNI operations `operation` run now ("/jni/ops_in_flight"). */
  public static long operationsInFlight(String operation) {
    return metricValue("/jni/ops_in_flight", "op=" + operation);
  }

  /**
   * The loopback verbs provider's count `name` ("open_contexts", "opened_total",
   * "closed_total", "live_regions") when it is the loaded verbs library; -1 otherwise.
   */
  public static native int loopbackVerbsCount(String name);

  /**
   * Whether the active pool's registered-buffer lookup takes the first element of `array` (or,
   * when it is null, the memory of direct buffer `direct`) for a registered buffer: 1 or 0; -1
   * without RDMA device contexts.
   */
  public static native int foundAsRegisteredBuffer(byte[] array, java.nio.ByteBuffer direct);

  /** Sets global constant `name` from `value`; false for an unknown name or a bad value. */
  public static native boolean setGlobalConstant(String name, String value);

  /** The text of string metric `path`; null without such metric. */
  public static native String metricText(String path);

  /** The page that the process-wide status server answers for `uri`. */
  public static native String statusPage(String uri);

  /** Aborts the process from native code (SIGABRT). */
  public static native void abortProcess();

  /** The titles and links of every page of the process-wide status server (HTML). */
  public static native String statusMenu();

  /** The status server's menu entry of the page at `uri`: its title, or null when not listed. */
  public static String menuTitle(String uri) {
    String menu = statusMenu().replace("&nbsp;", " ");
    int at = menu.indexOf("href=\"" + uri + "\"");
    if (at < 0) {
      return null;
    }
    int start = menu.indexOf('>', at) + 1;
    return menu.substring(start, menu.indexOf('<', start));
  }

  /** The log lines written since the last call. */
  public static native String[] takeLogLines();

  /** Runs `body` inside the bridge's operation scope named `operation`. */
  public static native void runInScope(String operation, Runnable body);

  /**
   * The bridge's operation context made from serialised credentials: "uid|gid|process name|user
   * name|sent user name|installed|clone-equal|cleared" for a sound context.
   */
  public static native String describeContext(byte[] credentials);

  /** With the thread's RPC retry mode `outer`: the mode inside a call frame with `mode`, after. */
  public static native int[] retryModes(int outer, int mode);

  /** Writes the (parsed) credentials into a result buffer: their size, or -12 when too small. */
  public static native int writeCredentials(java.nio.ByteBuffer buffer, byte[] credentials);

  /** A path argument as the exports take it: its bytes, or null when refused. */
  public static native byte[] pathArgument(byte[] path);

  /** The Java string that the bridge makes of the bytes of a native text. */
  public static native String javaStringOf(byte[] bytes);

  /** Whether an export's context steps in for a thread's context and gives it back. */
  public static native boolean contextStepsAside();

  /** The log lines since the last take that contain `text`. */
  public static java.util.List<String> logLinesContaining(String text) {
    java.util.List<String> found = new java.util.ArrayList<>();
    for (String line : takeLogLines()) {
      if (line.contains(text)) {
        found.add(line);
      }
    }
    return found;
  }
}
