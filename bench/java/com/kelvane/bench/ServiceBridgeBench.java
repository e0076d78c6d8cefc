package com.kelvane.bench;

import com.kelvane.bridge.Bridge;

/**
 * The Java side of the service bridge's benchmark: loops the native program calls, so that
 * every timed call crosses from Java into the bridge as a service's call does. Each loop
 * answers what the calls returned in total, so that nothing is optimised away.
 */
public final class ServiceBridgeBench {
  private ServiceBridgeBench() {}

  public static long journalLoop(String message, int calls) {
    for (int i = 0; i < calls; ++i) {
      Bridge.logToJournald(6, "", "", message);
    }
    return calls;
  }

  public static long statusPageLoop(String uri, int calls) {
    long characters = 0;
    for (int i = 0; i < calls; ++i) {
      characters += Bridge.getStatusPage(uri).length();
    }
    return characters;
  }

  public static long metricStreamsLoop(int calls) {
    String[] every = new String[0];
    long bytes = 0;
    for (int i = 0; i < calls; ++i) {
      bytes += Bridge.serializeMetricStreams(every).length;
    }
    return bytes;
  }
}
