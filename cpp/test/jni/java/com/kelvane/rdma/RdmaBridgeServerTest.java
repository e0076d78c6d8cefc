package com.kelvane.rdma;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.bridge.Bridge;
import com.kelvane.proto.VERBS.ConnectQueuePairRequest;
import com.kelvane.proto.VERBS.ConnectQueuePairResponse;
import com.kelvane.proto.VERBS.QosSettings;
import com.kelvane.proto.VERBS.QueuePairAddress;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.RdmaDevice;
import com.kelvane.testing.RdmaProbe;
import com.google.protobuf.ByteString;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * The RDMA bridge's server in a JVM on the device of {@link RdmaDevice} (by default the loopback
 * verbs provider's, first on the library path): Java workers poll, take requests that a C++ RDMA client in the same process sends,
 * and answer them from registered buffers; the connect requests reach the bridge through a
 * stand-in TCP server, as they reach a service through its own RPC server. The steps run in
 * their names' order: the server lives from the first to the last.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class RdmaBridgeServerTest {
  private static final int WORKERS = 4;
  /** The workers of the server now (4, then 1 for the last step). */
  private static int workerCount = WORKERS;
  /** The bound of every wait: minutes on a named device, which may be emulated (rxe0 under TCG). */
  private static final int WAIT_MS = RdmaDevice.isLoopbackProvider() ? 60_000 : 600_000;

  /** What the workers saw: per worker, the call ids and shard ids in the order taken. */
  private static final Map<Integer, List<long[]>> taken = new HashMap<>();
  private static final List<RdmaBridge.Message> emptyParts =
      Collections.synchronizedList(new ArrayList<>());
  private static final List<Object> succeeded = Collections.synchronizedList(new ArrayList<>());
  private static final List<Object> failed = Collections.synchronizedList(new ArrayList<>());
  private static final AtomicBoolean answering = new AtomicBoolean(true);
  /** Workers that saw answering off and are outside the bridge. */
  private static final AtomicInteger idleWorkers = new AtomicInteger();
  /**
   * Notified when answering, stopping or idleWorkers change: idle workers and the steps waiting
   * for them sleep on it. (A spinning thread would starve a device that the guest's few CPUs
   * emulate, such as rxe0 under TCG.)
   */
  private static final Object workersChanged = new Object();

  private static void setAnswering(boolean on) {
    synchronized (workersChanged) {
      answering.set(on);
      workersChanged.notifyAll();
    }
  }

  /** Turns answering off and waits until every worker is idle. */
  private static void stopAnswering() throws InterruptedException {
    synchronized (workersChanged) {
      answering.set(false);
      workersChanged.notifyAll();
      while (idleWorkers.get() < workerCount) workersChanged.wait();
    }
  }
  /** Queue pairs accepted by a test's own connect call: context id and number, in turn. */
  private static final List<Integer> ownQueuePairs = new ArrayList<>();
  private static final AtomicBoolean stopping = new AtomicBoolean(false);
  private static final List<Thread> threads = new ArrayList<>();

  private static RdmaBridge.Message[] newBatch() {
    RdmaBridge.Message[] batch = new RdmaBridge.Message[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < batch.length; ++i) batch[i] = new RdmaBridge.Message();
    return batch;
  }

  private static RdmaBridge.ServerSendCompletion[] newCompletions() {
    RdmaBridge.ServerSendCompletion[] batch =
        new RdmaBridge.ServerSendCompletion[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < batch.length; ++i) batch[i] = new RdmaBridge.ServerSendCompletion();
    return batch;
  }

  private static void expectIllegalState(Runnable call) {
    try {
      call.run();
      fail("no IllegalStateException");
    } catch (IllegalStateException expected) {
      // what a call out of order gets
    }
  }

  private static void expectIllegalArgument(Runnable call) {
    try {
      call.run();
      fail("no IllegalArgumentException");
    } catch (IllegalArgumentException expected) {
      // what an argument the bridge cannot use gets
    }
  }

  /** Answers every request of the batch and gives the request's buffers back. */
  private static void handle(int worker, RdmaBridge.Message[] batch, int count) throws IOException {
    for (int i = 0; i < count; ++i) {
      RdmaBridge.Message message = batch[i];
      long[] header = RdmaProbe.requestHeader(message.headerBuffer,
          message.headerBufferPosition, message.headerBufferLimit);
      synchronized (taken) {
        taken.computeIfAbsent(worker, w -> new ArrayList<>()).add(header);
      }
      if (message.messageBuffer == null && message.dataBuffer == null) {
        RdmaBridge.Message copy = new RdmaBridge.Message();
        copy.messageBufferPosition = message.messageBufferPosition;
        copy.messageBufferLimit = message.messageBufferLimit;
        copy.dataBufferPosition = message.dataBufferPosition;
        copy.dataBufferLimit = message.dataBufferLimit;
        emptyParts.add(copy);
      }
      for (ByteBuffer part :
          new ByteBuffer[] {message.headerBuffer, message.messageBuffer, message.dataBuffer}) {
        if (part != null) RdmaProbe.releaseBuffer(part);
      }
      ByteBuffer frame = RdmaProbe.responseFrame((int) header[0], 16);
      RdmaBridge.sendServerResponse(message.contextId, message.queuePairNum,
          new ByteBuffer[] {frame}, new int[] {0}, new int[] {frame.capacity()},
          "response " + header[0], 1);
    }
  }

  private static void collectSendResults() {
    RdmaBridge.ServerSendCompletion[] results = newCompletions();
    int n = RdmaBridge.getNextServerSendCompletionBatch(results);
    for (int i = 0; i < n; ++i) {
      (results[i].success ? succeeded : failed).add(results[i].responseObject);
    }
  }

  private static void startWorkers() {
    for (int w = 0; w < workerCount; ++w) {
      final int worker = w;
      Thread thread = new Thread(() -> {
        RdmaBridge.Message[] batch = newBatch();
        while (!stopping.get()) {
          if (!answering.get()) {
            synchronized (workersChanged) {
              idleWorkers.incrementAndGet();
              workersChanged.notifyAll();
              try {
                while (!answering.get() && !stopping.get()) workersChanged.wait();
              } catch (InterruptedException e) {
                throw new AssertionError(e);
              }
              idleWorkers.decrementAndGet();
            }
            continue;
          }
          int n = RdmaBridge.getNextServerMessageBatch(batch, worker);
          try {
            handle(worker, batch, n);
          } catch (IOException e) {
            throw new AssertionError(e);
          }
          collectSendResults();
        }
      });
      threads.add(thread);
      thread.start();
    }
  }

  private static void stopWorkers() throws InterruptedException {
    synchronized (workersChanged) {
      stopping.set(true);
      workersChanged.notifyAll();
    }
    for (Thread thread : threads) thread.join();
    threads.clear();
    stopping.set(false);
  }

  @BeforeClass
  public static void startTheServerAndItsPeers() {
    RdmaDevice.assumePresent();
    NativeProbe.loadLibrary();
    RdmaProbe.useAddress(RdmaDevice.address());
    assertTrue(NativeProbe.setGlobalConstant("rdma.memlock_limit_check_bytes", "0"));
    Bridge.shutdownBufferPool();
    // Without device contexts there is no RDMA to use.
    Bridge.initializeBufferPool(false, "", -1, -1, "disabled", false);
    assertFalse(RdmaBridge.initialize());
    Bridge.shutdownBufferPool();
    Bridge.initializeBufferPool(true, RdmaDevice.name(), -1, -1, "disabled", false);
    assertTrue(RdmaBridge.initialize());
    // Out of order, or with arguments the bridge cannot use: refused, nothing changes.
    expectIllegalState(() -> RdmaBridge.getNextServerMessageBatch(newBatch(), 0));
    expectIllegalState(RdmaBridge::deleteServer);
    expectIllegalState(RdmaBridge::stopClient);
    expectIllegalState(RdmaBridge::deleteClient);
    expectIllegalState(RdmaBridge::initiateServerShutdown);
    expectIllegalArgument(() -> RdmaBridge.createAndStartServer(0));
    RdmaBridge.createAndStartServer(WORKERS);
    // A second server is never made.
    RdmaBridge.createAndStartServer(WORKERS + 3);
    expectIllegalArgument(() -> RdmaBridge.getNextServerMessageBatch(newBatch(), WORKERS));
    expectIllegalArgument(() -> RdmaBridge.getNextServerMessageBatch(new RdmaBridge.Message[5], 0));
    expectIllegalState(RdmaBridge::checkServerShutdownComplete);
    RdmaProbe.startServer();
    RdmaProbe.startClient();
    startWorkers();
  }

  /** Stops the workers and the client, then shuts the server down and deletes it. */
  private static void shutDownServer() throws Exception {
    stopWorkers();
    RdmaProbe.stopClient();
    RdmaBridge.initiateServerShutdown();
    expectIllegalState(RdmaBridge::initiateServerShutdown);
    expectIllegalState(RdmaBridge::deleteServer);
    List<Integer> queuePairs = new ArrayList<>(ownQueuePairs);
    for (int value : RdmaProbe.acceptedQueuePairs()) queuePairs.add(value);
    RdmaBridge.Message[] batch = newBatch();
    long deadline = System.currentTimeMillis() + WAIT_MS;
    boolean complete = false;
    while (!complete && System.currentTimeMillis() < deadline) {
      // The close drains end as the workers process the flushed work.
      for (int w = 0; w < workerCount; ++w) RdmaBridge.getNextServerMessageBatch(batch, w);
      for (int i = 0; i < queuePairs.size(); i += 2) {
        RdmaBridge.removeQueuePairIfDead(queuePairs.get(i), queuePairs.get(i + 1));
      }
      complete = RdmaBridge.checkServerShutdownComplete();
    }
    if (!complete) {
      // The pool cannot close under the server's queues: leave both to the process's end.
      fail("the server's shutdown did not complete");
    }
    expectIllegalState(RdmaBridge::checkServerShutdownComplete);
    RdmaBridge.deleteServer();
    expectIllegalState(RdmaBridge::deleteServer);
    expectIllegalState(() -> RdmaBridge.getNextServerMessageBatch(batch, 0));
  }

  @AfterClass
  public static void shutDown() throws Exception {
    if (RdmaDevice.missingReason() != null) return;
    shutDownServer();
    RdmaProbe.stopServer();
    // Only now: the pool's devices close with the last queue of the server gone.
    Bridge.shutdownBufferPool();
  }

  @Test
  public void a_theContextsAreDescribed() {
    assertEquals(1, RdmaBridge.getNumberOfVerbsContexts());
    assertTrue(RdmaBridge.getContextInfo(0).length() > 0);
    expectIllegalArgument(() -> RdmaBridge.getContextInfo(1));
  }

  @Test
  public void b_requestsWithAShardIdReachItsWorkerInOrderAndTheOthersTheWorkerThatPolled() {
    String[] sharded = RdmaProbe.await(RdmaProbe.send(40, 6, 100, true, true), WAIT_MS);
    String[] plain = RdmaProbe.await(RdmaProbe.send(40, -1, 100, true, false), WAIT_MS);
    assertNotNull(sharded);
    assertNotNull(plain);
    for (String outcome : sharded) assertTrue(outcome, outcome.startsWith("ok:r"));
    for (String outcome : plain) assertTrue(outcome, outcome.startsWith("ok:r"));
    synchronized (taken) {
      // Shard 6 of four workers is worker 2, and it took them in the order they were sent.
      long previous = -1;
      int shardSix = 0;
      for (Map.Entry<Integer, List<long[]>> entry : taken.entrySet()) {
        for (long[] header : entry.getValue()) {
          if (header[1] != 6) continue;
          assertEquals(2, (int) entry.getKey());
          assertTrue(header[0] > previous);
          previous = header[0];
          ++shardSix;
        }
      }
      assertEquals(40, shardSix);
    }
    assertEquals(0, failed.size());
  }

  @Test
  public void c_aBatchHoldsAThousandAndTheRestComesNext() throws Exception {
    stopAnswering();
    try {
      aBatchHoldsAThousandAndTheRestComesNext();
    } finally {
      // The later steps need answers, whatever this one found.
      setAnswering(true);
    }
  }

  private static void aBatchHoldsAThousandAndTheRestComesNext() throws Exception {
    long before = NativeProbe.metricValue("/rpc_client/rdma/completion_larger_than_jni_batch", "");
    // 1,500 requests for worker 1, routed by worker 0's completion processing.
    long handle = RdmaProbe.send(1500, 1, 0, true, true);
    RdmaBridge.Message[] batch = newBatch();
    long deadline = System.currentTimeMillis() + WAIT_MS;
    int strays = 0;
    while (RdmaProbe.workerQueueSize(1) < 1500 && System.currentTimeMillis() < deadline) {
      strays += RdmaBridge.getNextServerMessageBatch(batch, 0);
    }
    assertEquals(0, strays);
    assertEquals(1500, RdmaProbe.workerQueueSize(1));
    assertEquals(1000, RdmaBridge.getNextServerMessageBatch(batch, 1));
    assertEquals(before + 1,
        NativeProbe.metricValue("/rpc_client/rdma/completion_larger_than_jni_batch", ""));
    long first = RdmaProbe.requestHeader(batch[0].headerBuffer, batch[0].headerBufferPosition,
        batch[0].headerBufferLimit)[0];
    handle(1, batch, 1000);
    assertEquals(500, RdmaBridge.getNextServerMessageBatch(batch, 1));
    long next = RdmaProbe.requestHeader(batch[0].headerBuffer, batch[0].headerBufferPosition,
        batch[0].headerBufferLimit)[0];
    assertEquals(first + 1000, next);
    handle(1, batch, 500);
    setAnswering(true);
    String[] outcomes = RdmaProbe.await(handle, WAIT_MS);
    assertNotNull(outcomes);
    for (String outcome : outcomes) assertTrue(outcome, outcome.startsWith("ok:r"));
    assertEquals(before + 1,
        NativeProbe.metricValue("/rpc_client/rdma/completion_larger_than_jni_batch", ""));
  }

  @Test
  public void d_emptyMessageAndDataPartsAreNullBuffers() {
    emptyParts.clear();
    String[] outcomes = RdmaProbe.await(RdmaProbe.send(1, 3, 0, false, false), WAIT_MS);
    assertNotNull(outcomes);
    assertTrue(outcomes[0], outcomes[0].startsWith("ok:"));
    assertEquals(1, emptyParts.size());
    RdmaBridge.Message message = emptyParts.get(0);
    assertArrayEquals(new int[] {0, 0, 0, 0}, new int[] {message.messageBufferPosition,
        message.messageBufferLimit, message.dataBufferPosition, message.dataBufferLimit});
  }

  @Test
  public void e_aResponseForAQueuePairThatIsGoneFailsItsSendResult() throws Exception {
    ByteBuffer frame = RdmaProbe.responseFrame(1, 0);
    Object response = new Object();
    RdmaBridge.sendServerResponse(0, 0xdeadL, new ByteBuffer[] {frame}, new int[] {0},
        new int[] {frame.capacity()}, response, 1);
    long deadline = System.currentTimeMillis() + WAIT_MS;
    while (!failed.contains(response) && System.currentTimeMillis() < deadline) {
      Thread.sleep(1);
    }
    assertTrue(failed.contains(response));
    assertFalse(succeeded.contains(response));
  }

  @Test
  public void e2_aNullBatchElementIsRefusedAndItsResultWaitsForTheNextCall() throws Exception {
    stopAnswering();
    try {
      ByteBuffer frame = RdmaProbe.responseFrame(1, 0);
      Object response = new Object();
      RdmaBridge.sendServerResponse(0, 0xbeefL, new ByteBuffer[] {frame}, new int[] {0},
          new int[] {frame.capacity()}, response, 1);
      RdmaBridge.ServerSendCompletion[] holed = newCompletions();
      holed[0] = null;
      expectIllegalArgument(() -> RdmaBridge.getNextServerSendCompletionBatch(holed));
      // This thread's results (its own sends of earlier steps among them) are all still there.
      RdmaBridge.ServerSendCompletion[] results = newCompletions();
      int found = 0;
      for (int n = RdmaBridge.getNextServerSendCompletionBatch(results); n > 0;
           n = RdmaBridge.getNextServerSendCompletionBatch(results)) {
        for (int i = 0; i < n; ++i) {
          if (results[i].responseObject == response) {
            assertFalse(results[i].success);
            ++found;
          }
        }
      }
      assertEquals(1, found);
    } finally {
      setAnswering(true);
    }
  }

  @Test
  public void f_aSliceOrAHeapBufferIsNotSent() {
    ByteBuffer frame = RdmaProbe.responseFrame(2, 0);
    frame.position(1);
    ByteBuffer[][] refused = {{frame.slice()}, {ByteBuffer.allocate(64)},
        {ByteBuffer.allocateDirect(64)}};
    for (ByteBuffer[] buffers : refused) {
      Object response = new Object();
      try {
        RdmaBridge.sendServerResponse(0, 1, buffers, new int[] {0}, new int[] {8}, response, 1);
        fail("no IOException");
      } catch (IOException e) {
        assertEquals("RDMA convertBuffers: not RDMA-capable buffer", e.getMessage());
      }
      assertFalse(failed.contains(response));
    }
    // A range outside the buffer, or fewer limits than buffers.
    frame.position(0);
    expectIllegalArgument(() -> {
      try {
        RdmaBridge.sendServerResponse(0, 1, new ByteBuffer[] {frame}, new int[] {0},
            new int[] {frame.capacity() + 1}, null, 1);
      } catch (IOException e) {
        throw new AssertionError(e);
      }
    });
    expectIllegalArgument(() -> {
      try {
        RdmaBridge.sendServerResponse(0, 1, new ByteBuffer[] {frame}, new int[] {0}, new int[0],
            null, 1);
      } catch (IOException e) {
        throw new AssertionError(e);
      }
    });
    RdmaProbe.releaseBuffer(frame);
  }

  private static ByteBuffer direct(byte[] bytes) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(bytes.length + 8);
    buffer.position(8);
    buffer.put(bytes);
    buffer.flip();
    buffer.position(8);
    return buffer;
  }

  @Test
  public void g_aConnectRequestLackingAFieldIsRefusedAndAFullOneAccepted() {
    ConnectQueuePairRequest full = ConnectQueuePairRequest.newBuilder()
        .setAddress(QueuePairAddress.newBuilder()
            .setGid(ByteString.copyFrom(RdmaDevice.gid()))
            .setLid(1)
            .setQpn(0x7777)
            .setPsn(5))
        .setRpcTarget("java-test")
        .setPriority(0)
        .setIsFifo(false)
        .setQosSettings(QosSettings.newBuilder()
            .setIbTrafficClass(0)
            .setIbServiceLevel(0)
            .setRoceDscp(0))
        .build();
    byte[] localhost = RdmaDevice.addressBytes();
    ByteBuffer truncated = direct(full.toByteArray());
    truncated.limit(truncated.limit() - 3);
    ByteBuffer[] refused = {direct(full.toBuilder().clearIsFifo().build().toByteArray()),
        truncated,
        direct(full.toBuilder()
                   .setQosSettings(QosSettings.newBuilder().setIbTrafficClass(0).setRoceDscp(0))
                   .build()
                   .toByteArray())};
    for (ByteBuffer request : refused) {
      ByteBuffer response = ByteBuffer.allocateDirect(256);
      int[] context = {-7};
      assertEquals(0, RdmaBridge.connectQueuePair(localhost, request, response, context));
      assertEquals(-7, context[0]);
      assertEquals(0, response.get(0));
    }
    expectIllegalArgument(() -> RdmaBridge.connectQueuePair(new byte[5], direct(full.toByteArray()),
        ByteBuffer.allocateDirect(256), new int[1]));
    ByteBuffer response = ByteBuffer.allocateDirect(256);
    int[] context = {-7};
    int size = RdmaBridge.connectQueuePair(localhost, direct(full.toByteArray()), response, context);
    assertTrue(size > 0);
    assertEquals(0, context[0]);
    byte[] answer = new byte[size];
    response.get(answer);
    int qpn;
    try {
      qpn = ConnectQueuePairResponse.parseFrom(answer).getAddress().getQpn();
    } catch (com.google.protobuf.InvalidProtocolBufferException e) {
      throw new AssertionError(e);
    }
    assertTrue(qpn != 0);
    ownQueuePairs.add(context[0]);
    ownQueuePairs.add(qpn);
  }

  @Test
  public void h_blockingTwiceAndUnblockingOnceLeavesTheTargetBlocked() {
    RdmaBridge.setTargetBlocked("blocked", 1, true, true);
    RdmaBridge.setTargetBlocked("blocked", 1, true, true);
    RdmaBridge.setTargetBlocked("blocked", 1, true, false);
    assertEquals(1, RdmaProbe.blockCount("blocked", 1, true));
    RdmaBridge.setTargetBlocked("blocked", 1, true, false);
    assertEquals(0, RdmaProbe.blockCount("blocked", 1, true));
    expectIllegalState(() -> RdmaBridge.setTargetBlocked("blocked", 1, true, false));
    expectIllegalArgument(() -> RdmaBridge.setTargetBlocked(null, 1, true, true));
  }

  @Test
  public void i_theStatusOfAQueuePairAndOfOneThatIsNotThere() {
    int[] accepted = RdmaProbe.acceptedQueuePairs();
    assertTrue(accepted.length >= 2);
    String status = RdmaBridge.getQueuePairStatus(accepted[0], accepted[1]);
    assertFalse(status, status.equals("UNKNOWN/DELETED"));
    assertEquals("UNKNOWN/DELETED", RdmaBridge.getQueuePairStatus(0, 1));
    assertEquals("UNKNOWN/DELETED", RdmaBridge.getQueuePairStatus(9, accepted[1]));
    assertFalse(RdmaBridge.removeQueuePairIfDead(accepted[0], accepted[1]));
    RdmaBridge.sendKeepAlive(accepted[0], accepted[1]);
    RdmaBridge.sendKeepAlive(9, 1);
  }

  @Test
  public void y_aClientIsMadeStoppedAndDeletedOneAtATime() {
    expectIllegalArgument(() -> RdmaBridge.createAndStartClient(new String[] {null}, 1));
    expectIllegalArgument(() -> RdmaBridge.createAndStartClient(new String[0], 0));
    // Options the parser does not know are passed over; a known one with a bad value is refused.
    expectIllegalArgument(
        () -> RdmaBridge.createAndStartClient(new String[] {"--metadata-cache-size=many"}, 1));
    expectIllegalState(RdmaBridge::stopClient);
    RdmaBridge.createAndStartClient(new String[0], 2);
    expectIllegalState(() -> RdmaBridge.createAndStartClient(new String[0], 2));
    RdmaBridge.stopClient();
    RdmaBridge.deleteClient();
    expectIllegalState(RdmaBridge::deleteClient);
    // Deleted, a client may be made again, with another worker count.
    RdmaBridge.createAndStartClient(new String[0], 3);
    RdmaBridge.stopClient();
    RdmaBridge.deleteClient();
  }

  @Test
  public void z_aServerMadeAgainWithOneWorkerHandsEverythingToIt() throws Exception {
    shutDownServer();
    synchronized (taken) {
      taken.clear();
    }
    workerCount = 1;
    RdmaBridge.createAndStartServer(1);
    RdmaProbe.startClient();
    startWorkers();
    String[] sharded = RdmaProbe.await(RdmaProbe.send(10, 5, 0, true, false), WAIT_MS);
    String[] plain = RdmaProbe.await(RdmaProbe.send(10, -1, 0, true, false), WAIT_MS);
    assertNotNull(sharded);
    assertNotNull(plain);
    synchronized (taken) {
      assertEquals(1, taken.size());
      assertEquals(20, taken.get(0).size());
    }
  }
}
