package com.kelvane.rdma;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.google.protobuf.ByteString;
import com.kelvane.bridge.Bridge;
import com.kelvane.proto.VERBS.ConnectQueuePairRequest;
import com.kelvane.proto.VERBS.ConnectQueuePairResponse;
import com.kelvane.proto.VERBS.QosSettings;
import com.kelvane.proto.VERBS.QueuePairAddress;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.RdmaProbe;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * The RDMA bridge's server and its buffers on the in-process test verbs, driven from Java: the
 * buffer pool's test pool, the test bridge's recording post hooks, a connect request, requests
 * received into posted receive slots, responses whose send completions are injected, and posts
 * that fail. The steps run in their names' order on one server.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class RdmaTestBridgeTest {
  private static final long WAIT_MS = 60_000;
  private static final int IBV_WC_SUCCESS = 0;
  private static final int IBV_WC_SEND = 0;
  /** The RDMA header of a direct request that receiveRequest writes in front of it. */
  private static final byte[] TEST_HEADER = {0x10, 0x00, 0x00, 0x39, 0x30, 0x00, 0x00,
      (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};

  private static int context;
  private static int queuePair;
  private static String connectedStatus;
  /** A receive slot the server posted (after the last reset of the receive records). */
  private static long postedSlot;
  private static final RdmaBridge.Message[] batch = newBatch();
  private static final RdmaBridge.ServerSendCompletion[] results = newResults();

  private static RdmaBridge.Message[] newBatch() {
    RdmaBridge.Message[] messages = new RdmaBridge.Message[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < messages.length; ++i) messages[i] = new RdmaBridge.Message();
    return messages;
  }

  private static RdmaBridge.ServerSendCompletion[] newResults() {
    RdmaBridge.ServerSendCompletion[] completions =
        new RdmaBridge.ServerSendCompletion[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < completions.length; ++i) {
      completions[i] = new RdmaBridge.ServerSendCompletion();
    }
    return completions;
  }

  private interface Call {
    void run() throws Exception;
  }

  private static <T extends Throwable> T expect(Class<T> type, Call call) {
    try {
      call.run();
    } catch (Throwable thrown) {
      if (type.isInstance(thrown)) return type.cast(thrown);
      throw new AssertionError("expected " + type.getSimpleName() + ", got " + thrown, thrown);
    }
    throw new AssertionError("no " + type.getSimpleName());
  }

  /** A request frame of exactly size bytes. */
  private static byte[] requestOf(int size, int callId) {
    int prefix = RdmaProbe.frameBytes(RdmaProbe.REQUEST, callId, 0).length;
    byte[] frame = RdmaProbe.frameBytes(RdmaProbe.REQUEST, callId, size - prefix);
    assertEquals(size, frame.length);
    return frame;
  }

  /** Polls worker 0 until it hands out a message; the number handed out. */
  private static int pollForMessages() {
    long deadline = System.currentTimeMillis() + WAIT_MS;
    int n = 0;
    while (n == 0 && System.currentTimeMillis() < deadline) {
      n = RdmaBridge.getNextServerMessageBatch(batch, 0);
    }
    return n;
  }

  /** Polls worker 0 until this thread's send results hold response; its success. */
  private static boolean pollForSendResult(Object response) {
    long deadline = System.currentTimeMillis() + WAIT_MS;
    while (System.currentTimeMillis() < deadline) {
      int n = RdmaBridge.getNextServerSendCompletionBatch(results);
      for (int i = 0; i < n; ++i) {
        if (results[i].responseObject == response) return results[i].success;
      }
      assertEquals(0, RdmaBridge.getNextServerMessageBatch(batch, 0));
    }
    throw new AssertionError("no send result");
  }

  private static void giveBack(RdmaBridge.Message message) {
    for (ByteBuffer part :
        new ByteBuffer[] {message.headerBuffer, message.messageBuffer, message.dataBuffer}) {
      if (part != null) RdmaBufferPool.returnBufferNative(part);
    }
  }

  private static int marker(byte[] frame, int offset, int bytes) {
    int value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | (frame[offset + i] & 0xFF);
    return value;
  }

  @BeforeClass
  public static void setUp() {
    NativeProbe.loadLibrary();
    // Nothing to act on yet: refused, nothing changed.
    expect(IllegalStateException.class, RdmaTestBridge::getTimesPostSendWasCalled);
    expect(IllegalStateException.class,
        () -> RdmaTestBridge.receiveRequest(0, 1, 1, new byte[10]));
    expect(IllegalStateException.class, RdmaTestBridge::initialize);
    expect(IllegalStateException.class, () -> RdmaBufferPool.allocateNative(100));
    expect(IllegalStateException.class, RdmaBufferPool::getBuffersInFlightCount);
    RdmaBufferPool.shutdownForTest();
    RdmaBufferPool.initializeForTest();
    expect(IllegalStateException.class, RdmaBufferPool::initializeForTest);
    RdmaTestBridge.initialize();
  }

  @AfterClass
  public static void tearDown() {
    // The server is gone (last step) and every buffer came back: the pool may go.
    RdmaBufferPool.shutdownForTest();
    expect(IllegalStateException.class, RdmaBufferPool::getBuffersInFlightCount);
  }

  @Test
  public void a_buffersAreHandedOutTakenBackAndForeignOnesRefused() {
    int before = RdmaBufferPool.getBuffersInFlightCount();
    ByteBuffer buffer = RdmaBufferPool.allocateNative(100);
    assertEquals(100, buffer.capacity());
    assertTrue(buffer.isDirect());
    assertEquals(before + 1, RdmaBufferPool.getBuffersInFlightCount());
    // The pool's devices would close under a buffer Java still holds.
    IllegalStateException held =
        expect(IllegalStateException.class, RdmaBufferPool::shutdownForTest);
    assertTrue(held.getMessage(), held.getMessage().contains("were not returned"));
    expect(IllegalStateException.class, Bridge::shutdownBufferPool);
    RdmaBufferPool.returnBufferNative(buffer);
    assertEquals(before, RdmaBufferPool.getBuffersInFlightCount());

    ByteBuffer slicedFrom = RdmaBufferPool.allocateNative(4096);
    slicedFrom.position(8);
    ByteBuffer[] foreign = {ByteBuffer.allocateDirect(64), ByteBuffer.allocate(64),
        slicedFrom.slice(), null};
    for (ByteBuffer refused : foreign) {
      IllegalArgumentException e = expect(IllegalArgumentException.class,
          () -> RdmaBufferPool.returnBufferNative(refused));
      assertTrue(e.getMessage(), e.getMessage().startsWith("Tried to deallocate non-RDMA buffer 0x"));
    }
    // Back once already: nothing left to give back.
    IllegalArgumentException twice = expect(IllegalArgumentException.class,
        () -> RdmaBufferPool.returnBufferNative(buffer));
    assertTrue(twice.getMessage(), twice.getMessage().endsWith("that holds no reference"));
    RdmaBufferPool.returnBufferNative(slicedFrom);
    assertEquals(before, RdmaBufferPool.getBuffersInFlightCount());

    // The registered classes end at the largest class; beyond, nothing is handed out.
    int largest = 8388608 + 131072;
    for (int size : new int[] {-1, largest + 1, Integer.MAX_VALUE}) {
      expect(IllegalArgumentException.class, () -> RdmaBufferPool.allocateNative(size));
    }
    ByteBuffer big = RdmaBufferPool.allocateNative(largest);
    assertEquals(largest, big.capacity());
    RdmaBufferPool.returnBufferNative(big);
    assertEquals(before, RdmaBufferPool.getBuffersInFlightCount());
  }

  @Test
  public void b_aPoolMadeAgainNeedsTheBridgesInitializeAgain() {
    RdmaBufferPool.shutdownForTest();
    expect(IllegalStateException.class, RdmaTestBridge::getTimesPostSendWasCalled);
    expect(IllegalStateException.class, RdmaBridge::getNumberOfVerbsContexts);
    expect(IllegalStateException.class, () -> RdmaBridge.createAndStartServer(2));
    RdmaBufferPool.initializeForTest();
    expect(IllegalStateException.class, RdmaTestBridge::getTimesPostSendWasCalled);
    RdmaTestBridge.initialize();
    assertEquals(6, RdmaBridge.getNumberOfVerbsContexts());
    assertTrue(RdmaBridge.getContextInfo(0), RdmaBridge.getContextInfo(0).contains("(no device)"));
    assertEquals(0, RdmaTestBridge.getTimesPostSendWasCalled());
  }

  @Test
  public void c_aConnectRequestBecomesAQueuePairWithPostedReceives() throws Exception {
    RdmaBridge.createAndStartServer(2);
    // The server's queues live on the pool's devices: the pool refuses to go.
    IllegalStateException inUse =
        expect(IllegalStateException.class, RdmaBufferPool::shutdownForTest);
    assertTrue(inUse.getMessage(), inUse.getMessage().contains("RDMA server"));
    expect(IllegalStateException.class, Bridge::shutdownBufferPool);

    int receivesBefore = RdmaTestBridge.getTimesPostReceiveWasCalled();
    ConnectQueuePairRequest request = ConnectQueuePairRequest.newBuilder()
        .setAddress(QueuePairAddress.newBuilder()
            .setGid(ByteString.copyFrom(new byte[16]))
            .setLid(1)
            .setQpn(0x4242)
            .setPsn(7))
        .setRpcTarget("test-bridge")
        .setPriority(0)
        .setIsFifo(false)
        .setQosSettings(QosSettings.newBuilder()
            .setIbTrafficClass(0)
            .setIbServiceLevel(0)
            .setRoceDscp(0))
        .build();
    byte[] bytes = request.toByteArray();
    ByteBuffer requestBuffer = ByteBuffer.allocateDirect(bytes.length);
    requestBuffer.put(bytes).flip();
    ByteBuffer responseBuffer = ByteBuffer.allocateDirect(256);
    int[] contextOut = {-1};
    int size = RdmaBridge.connectQueuePair(new byte[] {127, 0, 0, 1}, requestBuffer,
        responseBuffer, contextOut);
    assertTrue(size > 0);
    byte[] answer = new byte[size];
    responseBuffer.get(answer);
    context = contextOut[0];
    queuePair = ConnectQueuePairResponse.parseFrom(answer).getAddress().getQpn();
    assertTrue(context >= 0 && context < RdmaBridge.getNumberOfVerbsContexts());
    connectedStatus = RdmaBridge.getQueuePairStatus(context, queuePair);
    assertNotEquals("UNKNOWN/DELETED", connectedStatus);
    // Its receive slots went to the hooks, and nothing was posted anywhere else.
    assertTrue(RdmaTestBridge.getTimesPostReceiveWasCalled() > receivesBefore);
    assertNotEquals(0, RdmaTestBridge.getLastPostReceiveWrId(context));
    int otherContext = context == 0 ? 1 : 0;
    assertEquals(0, RdmaTestBridge.getLastPostSendWrId(otherContext));
    assertEquals(0, RdmaTestBridge.getLastPostReceiveWrId(otherContext));
    for (int outside : new int[] {-1, 6}) {
      expect(IllegalArgumentException.class, () -> RdmaTestBridge.getLastPostSendWrId(outside));
      expect(IllegalArgumentException.class, () -> RdmaTestBridge.getLastPostReceiveWrId(outside));
    }
  }

  @Test
  public void d_aReceivedRequestIsHandedOutAtItsPositionsAndItsPartsGoBackOneByOne() {
    byte[] frame = requestOf(100, 41);
    RdmaTestBridge.receiveRequest(context, queuePair,
        RdmaTestBridge.getLastPostReceiveWrId(context), frame);
    assertEquals(1, pollForMessages());
    RdmaBridge.Message message = batch[0];
    assertEquals(context, message.contextId);
    assertEquals(queuePair, message.queuePairNum);
    assertFalse(message.sendFailed);
    // The frame follows the RDMA header at offset 19; its parts follow its 12-byte marker.
    int headerLength = marker(frame, 1, 3);
    int messageLength = marker(frame, 4, 4);
    int dataLength = marker(frame, 8, 4);
    assertEquals(100, 12 + headerLength + messageLength + dataLength);
    int start = 19 + 12;
    assertArrayEquals(new int[] {start, start + headerLength, start + headerLength,
        start + headerLength + messageLength, start + headerLength + messageLength, 119},
        new int[] {message.headerBufferPosition, message.headerBufferLimit,
            message.messageBufferPosition, message.messageBufferLimit,
            message.dataBufferPosition, message.dataBufferLimit});
    byte[] received = new byte[119];
    message.headerBuffer.duplicate().get(received);
    byte[] expected = new byte[119];
    System.arraycopy(TEST_HEADER, 0, expected, 0, 19);
    System.arraycopy(frame, 0, expected, 19, 100);
    assertArrayEquals(expected, received);
    assertEquals(41, RdmaProbe.requestHeader(message.headerBuffer, message.headerBufferPosition,
        message.headerBufferLimit)[0]);

    // Three parts in one pool buffer: three references, one returned with each call.
    int inFlight = RdmaBufferPool.getBuffersInFlightCount();
    RdmaBufferPool.returnBufferNative(message.headerBuffer);
    RdmaBufferPool.returnBufferNative(message.messageBuffer);
    assertEquals(inFlight, RdmaBufferPool.getBuffersInFlightCount());
    RdmaBufferPool.returnBufferNative(message.dataBuffer);
    assertEquals(inFlight - 1, RdmaBufferPool.getBuffersInFlightCount());
  }

  @Test
  public void e_aResponseIsPostedAndItsInjectedCompletionReportsItSent() throws Exception {
    ByteBuffer response = RdmaBufferPool.allocateNative(4096);
    int length = RdmaProbe.writeFrame(response, 0, RdmaProbe.RESPONSE, 41, 0);
    int sends = RdmaTestBridge.getTimesPostSendWasCalled();
    Object token = new Object();
    RdmaBridge.sendServerResponse(context, queuePair, new ByteBuffer[] {response},
        new int[] {0}, new int[] {length}, token, 1);
    assertEquals(sends + 1, RdmaTestBridge.getTimesPostSendWasCalled());
    long sent = RdmaTestBridge.getLastPostSendWrId(context);
    assertNotEquals(0, sent);
    RdmaTestBridge.addCompletionEvent(context, queuePair, sent, IBV_WC_SUCCESS, IBV_WC_SEND,
        0, false, 0);
    assertTrue(pollForSendResult(token));
    // Completed once: the id is no longer the device's.
    expect(IllegalArgumentException.class, () -> RdmaTestBridge.addCompletionEvent(context,
        queuePair, sent, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0));
  }

  @Test
  public void f_resetPostReceiveAnswersTheReceivePostsSinceTheLastReset() {
    long slot = RdmaTestBridge.getLastPostReceiveWrId(context);
    assertTrue(RdmaTestBridge.resetPostReceive() > 0);
    assertEquals(0, RdmaTestBridge.getTimesPostReceiveWasCalled());
    assertEquals(0, RdmaTestBridge.resetPostReceive());
    assertEquals(0, RdmaTestBridge.getLastPostReceiveWrId(context));
    // A received request's slot is posted again.
    RdmaTestBridge.receiveRequest(context, queuePair, slot, requestOf(64, 42));
    assertEquals(1, pollForMessages());
    giveBack(batch[0]);
    int reposted = RdmaTestBridge.getTimesPostReceiveWasCalled();
    assertTrue(reposted >= 1);
    postedSlot = RdmaTestBridge.getLastPostReceiveWrId(context);
    assertNotEquals(0, postedSlot);
    assertEquals(reposted, RdmaTestBridge.resetPostReceive());
    assertEquals(0, RdmaTestBridge.getTimesPostReceiveWasCalled());
  }

  @Test
  public void g_injectionsTheDeviceWouldNotMakeAreRefused() {
    long slot = postedSlot;
    long sent = RdmaTestBridge.getLastPostSendWrId(context);
    List<Call> refused = new ArrayList<>();
    // Longer than the receive buffer holds behind the RDMA header, or empty.
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair, slot, new byte[10222]));
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair, slot, new byte[0]));
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair, slot, null));
    // Not a posted receive slot: a send, or an id never posted.
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair, sent, requestOf(64, 1)));
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair, 0x1230, requestOf(64, 1)));
    // A queue pair the context does not have, a context outside the set.
    refused.add(() -> RdmaTestBridge.receiveRequest(context, queuePair + 1000, slot,
        requestOf(64, 1)));
    refused.add(() -> RdmaTestBridge.receiveRequest(6, queuePair, slot, requestOf(64, 1)));
    refused.add(() -> RdmaTestBridge.addCompletionEvent(context, queuePair, 0x1230,
        IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0));
    refused.add(() -> RdmaTestBridge.addCompletionEvent(context, queuePair + 1000, slot,
        IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0));
    for (Call call : refused) expect(IllegalArgumentException.class, call);
    // Nothing was delivered: the slot still takes the longest request that fits.
    RdmaTestBridge.receiveRequest(context, queuePair, slot, requestOf(10221, 43));
    assertEquals(1, pollForMessages());
    assertEquals(19 + 10221, batch[0].dataBufferLimit);
    giveBack(batch[0]);
  }

  @Test
  public void h_aFailingPostFailsTheSendAndItsQueuePairAndTheJvmGoesOn() throws Exception {
    RdmaTestBridge.failNextPostSend(true);
    ByteBuffer response = RdmaBufferPool.allocateNative(4096);
    int length = RdmaProbe.writeFrame(response, 0, RdmaProbe.RESPONSE, 43, 0);
    int sends = RdmaTestBridge.getTimesPostSendWasCalled();
    Object token = new Object();
    RdmaBridge.sendServerResponse(context, queuePair, new ByteBuffer[] {response},
        new int[] {0}, new int[] {length}, token, 1);
    assertTrue(RdmaTestBridge.getTimesPostSendWasCalled() > sends);
    assertFalse(pollForSendResult(token));
    assertNotEquals(connectedStatus, RdmaBridge.getQueuePairStatus(context, queuePair));
    RdmaTestBridge.resetPostSend();
    assertEquals(0, RdmaTestBridge.getTimesPostSendWasCalled());
    assertEquals(0, RdmaTestBridge.getLastPostSendWrId(context));
  }

  @Test
  public void z_theServerShutsDownAndThePoolMayGo() {
    RdmaBridge.initiateServerShutdown();
    long deadline = System.currentTimeMillis() + WAIT_MS;
    boolean complete = false;
    while (!complete && System.currentTimeMillis() < deadline) {
      RdmaBridge.getNextServerMessageBatch(batch, 0);
      RdmaBridge.getNextServerMessageBatch(batch, 1);
      RdmaBridge.removeQueuePairIfDead(context, queuePair);
      complete = RdmaBridge.checkServerShutdownComplete();
    }
    assertTrue(complete);
    RdmaBridge.deleteServer();
  }
}
