package com.kelvane.bridge;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * A handler of Bridge's TCP statistics: records every item and the end mark. It can throw from
 * one item and can hold the end mark until the test releases it.
 */
public class NetlinkStatisticsRecorder {
  /** One delivered connection end. */
  public static final class Item {
    public final String address;
    public final int port;
    public final int retransmits;
    public final long totalRetransmits;
    public final long rtoMicros;
    public final long rttMicros;
    public final long deliveryRate;

    Item(String address, int port, int retransmits, long totalRetransmits, long rtoMicros,
        long rttMicros, long deliveryRate) {
      this.address = address;
      this.port = port;
      this.retransmits = retransmits;
      this.totalRetransmits = totalRetransmits;
      this.rtoMicros = rtoMicros;
      this.rttMicros = rttMicros;
      this.deliveryRate = deliveryRate;
    }
  }

  public final List<Item> items = new ArrayList<>();  // guarded by this
  public int ends;                                     // guarded by this
  public Thread endThread;                             // guarded by this
  public final CountDownLatch ended = new CountDownLatch(1);
  public final CountDownLatch endEntered = new CountDownLatch(1);
  private final int throwOnItem;  // 1-based; 0 never
  private final CountDownLatch endGate;

  public NetlinkStatisticsRecorder() {
    this(0, new CountDownLatch(0));
  }

  public NetlinkStatisticsRecorder(int throwOnItem, CountDownLatch endGate) {
    this.throwOnItem = throwOnItem;
    this.endGate = endGate;
  }

  public void handleNetlinkStatistics(String address, int port, int retransmits,
      long totalRetransmits, long rtoMicros, long rttMicros, long deliveryRate) {
    int count;
    synchronized (this) {
      items.add(new Item(address, port, retransmits, totalRetransmits, rtoMicros, rttMicros,
          deliveryRate));
      count = items.size();
    }
    if (count == throwOnItem) throw new IllegalStateException("item " + count + " refused");
  }

  public void endOfNetlinkStatistics() throws InterruptedException {
    endEntered.countDown();
    endGate.await();
    synchronized (this) {
      ++ends;
      endThread = Thread.currentThread();
    }
    ended.countDown();
  }

  public synchronized List<Item> itemsCopy() {
    return new ArrayList<>(items);
  }
}
