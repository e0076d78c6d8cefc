package com.kelvane.rdma;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.bridge.Bridge;
import com.kelvane.proto.RPC.ErrorType;
import com.kelvane.proto.RPC.MessageType;
import com.kelvane.proto.RPC.RPCHeader;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.RdmaDevice;
import com.kelvane.testing.RdmaProbe;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * The RDMA bridge's client from Java to the bridge's server from Java, in one JVM on the device
 * of {@link RdmaDevice} (by default the loopback verbs provider's, first on the library path): requests built in registered buffers go
 * out through sendRequest, the server's workers answer them as a Java service does, and every
 * result comes back in the batch of a client worker. The connect handshakes reach the server
 * through a stand-in TCP server, as they reach a service through its own RPC server. The steps
 * run in their names' order.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class RdmaBridgeClientTest {
  private static final int SERVER_WORKERS = 2;
  private static final int CLIENT_WORKERS = 4;
  /** The bound of every wait: minutes on a named device, which may be emulated (rxe0 under TCG). */
  private static final int WAIT_MS = RdmaDevice.isLoopbackProvider() ? 60_000 : 600_000;
  /** The checksum record in front of a received RPC header. */
  private static final int CHECKSUM_RECORD = 6;

  /** How the server's workers answer a call id; a plain response when absent. */
  private static final Map<Integer, Integer> answers = new HashMap<>();
  /** The results the client workers took, in the order each took them. */
  private static final List<Result> results = new ArrayList<>();
  private static final AtomicBoolean stopping = new AtomicBoolean(false);
  private static final AtomicBoolean clientStopped = new AtomicBoolean(false);
  private static final List<Thread> threads = new ArrayList<>();
  private static final List<Thread> clientThreads = new ArrayList<>();
  private static int port;
  private static String target;
  /** The address the stand-in server listens on. */
  private static String host;

  /** One result as a client worker took it. */
  private static final class Result {
    final int worker;
    final RPCHeader header;
    final boolean sendFailed;

    Result(int worker, RPCHeader header, boolean sendFailed) {
      this.worker = worker;
      this.header = header;
      this.sendFailed = sendFailed;
    }
  }

  private static RdmaBridge.Message[] newBatch() {
    RdmaBridge.Message[] batch = new RdmaBridge.Message[RdmaBridge.BATCH_SIZE];
    for (int i = 0; i < batch.length; ++i) batch[i] = new RdmaBridge.Message();
    return batch;
  }

  private static <T extends Throwable> T expect(Class<T> kind, Runnable call) {
    try {
      call.run();
    } catch (Throwable thrown) {
      if (kind.isInstance(thrown)) return kind.cast(thrown);
      throw new AssertionError("expected " + kind.getSimpleName() + ", got " + thrown, thrown);
    }
    throw new AssertionError("no " + kind.getSimpleName());
  }

  private static void giveBack(RdmaBridge.Message message) {
    for (ByteBuffer part :
        new ByteBuffer[] {message.headerBuffer, message.messageBuffer, message.dataBuffer}) {
      if (part != null) RdmaBufferPool.returnBufferNative(part);
    }
  }

  /**
   * The RPC header of a result. A response carries the header part as it came, behind its
   * checksum record; the failures the bridge reports (with no message or data part) carry the
   * bare header it built.
   */
  private static RPCHeader headerOf(RdmaBridge.Message message) {
    boolean bare = message.messageBuffer == null && message.dataBuffer == null;
    int start = message.headerBufferPosition + (bare ? 0 : CHECKSUM_RECORD);
    byte[] bytes = new byte[message.headerBufferLimit - start];
    ByteBuffer view = message.headerBuffer.duplicate();
    view.position(start);
    view.get(bytes);
    try {
      return RPCHeader.parseFrom(bytes);
    } catch (com.google.protobuf.InvalidProtocolBufferException e) {
      throw new AssertionError("result header does not parse", e);
    }
  }

  /** One response frame of the given kind from the server, its buffer consumed by the send. */
  private static void respond(RdmaBridge.Message request, int kind, int callId,
      int responseNumber) throws IOException {
    ByteBuffer frame = RdmaBufferPool.allocateNative(1024);
    int length = RdmaProbe.writeFrame(frame, 0, kind, callId, 8);
    assertTrue(length > 0);
    RdmaBridge.sendServerResponse(request.contextId, request.queuePairNum,
        new ByteBuffer[] {frame}, new int[] {0}, new int[] {length}, null, responseNumber);
  }

  private static void answer(RdmaBridge.Message request) throws IOException {
    int callId = (int) RdmaProbe.requestHeader(request.headerBuffer, request.headerBufferPosition,
        request.headerBufferLimit)[0];
    giveBack(request);
    Integer kind;
    synchronized (answers) {
      kind = answers.get(callId);
    }
    if (kind == null) kind = RdmaProbe.RESPONSE;
    if (kind == RdmaProbe.INTERIM_RESPONSE) {
      // Response numbers order the results of one call on the client.
      respond(request, RdmaProbe.INTERIM_RESPONSE, callId, 1);
      respond(request, RdmaProbe.RESPONSE, callId, 2);
    } else {
      respond(request, kind, callId, 1);
    }
  }

  private static void startWorkers() {
    for (int w = 0; w < SERVER_WORKERS; ++w) {
      final int worker = w;
      Thread thread = new Thread(() -> {
        RdmaBridge.Message[] batch = newBatch();
        while (!stopping.get()) {
          int n = RdmaBridge.getNextServerMessageBatch(batch, worker);
          for (int i = 0; i < n; ++i) {
            try {
              answer(batch[i]);
            } catch (IOException e) {
              throw new AssertionError(e);
            }
          }
        }
      });
      threads.add(thread);
    }
    for (int w = 0; w < CLIENT_WORKERS; ++w) {
      final int worker = w;
      Thread thread = new Thread(() -> {
        RdmaBridge.Message[] batch = newBatch();
        while (!clientStopped.get()) {
          int n = RdmaBridge.getNextClientMessageBatch(batch, worker);
          for (int i = 0; i < n; ++i) {
            RdmaBridge.Message message = batch[i];
            assertEquals(0, message.contextId);
            assertEquals(0, message.queuePairNum);
            Result result = new Result(worker, headerOf(message), message.sendFailed);
            giveBack(message);
            synchronized (results) {
              results.add(result);
              results.notifyAll();
            }
          }
        }
      });
      clientThreads.add(thread);
    }
    for (Thread thread : threads) thread.start();
    for (Thread thread : clientThreads) thread.start();
  }

  /** The results of callId once count of them came, in the order taken. */
  private static List<Result> awaitResults(int callId, int count) throws InterruptedException {
    long deadline = System.currentTimeMillis() + WAIT_MS;
    synchronized (results) {
      while (true) {
        List<Result> found = new ArrayList<>();
        for (Result result : results) {
          if (result.header.getCallId() == callId) found.add(result);
        }
        long left = deadline - System.currentTimeMillis();
        if (found.size() >= count || left <= 0) return found;
        results.wait(left);
      }
    }
  }

  /** Sends one request frame for callId from a new pool buffer; the buffer, still Java's. */
  private static ByteBuffer send(int callId, boolean isFifo, long workerKey, String address,
      int toPort) throws IOException {
    ByteBuffer frame = RdmaBufferPool.allocateNative(1024);
    int length = RdmaProbe.writeFrame(frame, 0, RdmaProbe.REQUEST, callId, 64);
    RdmaBridge.sendRequest(address, toPort, 0, 0, 0, "rdma:" + address + ":" + toPort, callId, 0,
        isFifo, workerKey,
        new ByteBuffer[] {frame}, new int[] {0}, new int[] {length});
    return frame;
  }

  /** A whole request refused with kind; its buffer back in the pool. */
  private static void expectSendRefused(Class<? extends Throwable> kind) {
    ByteBuffer frame = RdmaBufferPool.allocateNative(1024);
    int length = RdmaProbe.writeFrame(frame, 0, RdmaProbe.REQUEST, 1, 0);
    try {
      expect(kind, () -> sendRaw(host, target, new ByteBuffer[] {frame}, new int[] {0},
          new int[] {length}));
    } finally {
      RdmaBufferPool.returnBufferNative(frame);
    }
  }

  @BeforeClass
  public static void startTheServerAndTheClient() {
    RdmaDevice.assumePresent();
    NativeProbe.loadLibrary();
    host = RdmaDevice.address();
    RdmaProbe.useAddress(host);
    assertTrue(NativeProbe.setGlobalConstant("rdma.memlock_limit_check_bytes", "0"));
    Bridge.shutdownBufferPool();
    Bridge.initializeBufferPool(true, RdmaDevice.name(), -1, -1, "disabled", false);
    assertTrue(RdmaBridge.initialize());
    Bridge.setupStatusServer();
    // No client: nothing to send with.
    expectSendRefused(IllegalStateException.class);
    expect(IllegalStateException.class,
        () -> RdmaBridge.getNextClientMessageBatch(newBatch(), 0));
    RdmaBridge.createAndStartServer(SERVER_WORKERS);
    port = RdmaProbe.startServer();
    target = "rdma:" + host + ":" + port;
    assertEquals("No RDMA RPC client registered", body(Bridge.getStatusPage("/verbs")));
    RdmaBridge.createAndStartClient(new String[0], CLIENT_WORKERS);
    startWorkers();
  }

  /** The page's own body: between the frame's title heading and its end. */
  private static String body(String page) {
    assertTrue(page, page.contains("RDMA Queue Pairs</h1>"));
    int start = page.indexOf("</h1>\n") + "</h1>\n".length();
    int end = page.lastIndexOf("</body>");
    assertTrue(page, end >= start);
    return page.substring(start, end);
  }

  @AfterClass
  public static void shutDown() throws Exception {
    if (RdmaDevice.missingReason() != null) return;
    stopping.set(true);
    for (Thread thread : threads) thread.join();
    // The client's closes end through its workers' polls: they go on until the stop is done.
    RdmaBridge.stopClient();
    expectSendRefused(IllegalStateException.class);
    clientStopped.set(true);
    for (Thread thread : clientThreads) thread.join();
    RdmaBridge.deleteClient();
    expectSendRefused(IllegalStateException.class);
    expect(IllegalStateException.class,
        () -> RdmaBridge.getNextClientMessageBatch(newBatch(), 0));
    RdmaBridge.initiateServerShutdown();
    int[] accepted = RdmaProbe.acceptedQueuePairs();
    RdmaBridge.Message[] batch = newBatch();
    long deadline = System.currentTimeMillis() + WAIT_MS;
    boolean complete = false;
    while (!complete && System.currentTimeMillis() < deadline) {
      for (int w = 0; w < SERVER_WORKERS; ++w) {
        int n = RdmaBridge.getNextServerMessageBatch(batch, w);
        for (int i = 0; i < n; ++i) giveBack(batch[i]);
      }
      for (int i = 0; i < accepted.length; i += 2) {
        RdmaBridge.removeQueuePairIfDead(accepted[i], accepted[i + 1]);
      }
      complete = RdmaBridge.checkServerShutdownComplete();
    }
    // The pool cannot close under the server's queues: without the end, both stay.
    assertTrue("the server's shutdown did not complete", complete);
    RdmaBridge.deleteServer();
    RdmaProbe.stopServer();
    Bridge.shutdownBufferPool();
  }

  @Test
  public void a_theTestHooksRefuseADevicePoolAndRdmaGoesOn() throws Exception {
    IllegalStateException refused =
        expect(IllegalStateException.class, RdmaTestBridge::initialize);
    assertTrue(refused.getMessage(), refused.getMessage().length() > 0);
    expect(IllegalStateException.class, RdmaTestBridge::getTimesPostSendWasCalled);
    ByteBuffer frame = send(10, false, 0, host, port);
    List<Result> got = awaitResults(10, 1);
    assertEquals(1, got.size());
    assertEquals(MessageType.RPC_RESPONSE_SUCCESS, got.get(0).header.getMessageType());
    assertFalse(got.get(0).sendFailed);
    RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void b_aFifoRequestIsAnsweredInItsWorkerKeysWorker() throws Exception {
    List<ByteBuffer> frames = new ArrayList<>();
    for (int i = 0; i < 5; ++i) frames.add(send(100 + i, true, 7, host, port));
    for (int i = 0; i < 5; ++i) {
      List<Result> got = awaitResults(100 + i, 1);
      assertEquals(1, got.size());
      // Key 7 of four workers.
      assertEquals(3, got.get(0).worker);
      assertEquals(MessageType.RPC_RESPONSE_SUCCESS, got.get(0).header.getMessageType());
      assertFalse(got.get(0).sendFailed);
    }
    for (ByteBuffer frame : frames) RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void c_anInterimAndAFinalResponseReachWorkerZeroInOrder() throws Exception {
    synchronized (answers) {
      answers.put(200, RdmaProbe.INTERIM_RESPONSE);
    }
    ByteBuffer frame = send(200, false, 5, host, port);
    List<Result> got = awaitResults(200, 2);
    assertEquals(2, got.size());
    assertTrue(got.get(0).header.getInterimResponse());
    assertFalse(got.get(1).header.getInterimResponse());
    for (Result result : got) {
      assertEquals(0, result.worker);
      assertEquals(MessageType.RPC_RESPONSE_SUCCESS, result.header.getMessageType());
      assertFalse(result.sendFailed);
    }
    RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void d_aServerErrorArrivesAsAnErrorHeaderThatWasSent() throws Exception {
    synchronized (answers) {
      answers.put(300, RdmaProbe.ERROR_RESPONSE);
    }
    ByteBuffer frame = send(300, false, 0, host, port);
    List<Result> got = awaitResults(300, 1);
    assertEquals(1, got.size());
    RPCHeader header = got.get(0).header;
    assertEquals(MessageType.RPC_RESPONSE_ERROR, header.getMessageType());
    assertEquals(300, header.getCallId());
    assertEquals("refused 300", header.getErrorResponse().getErrorMessage());
    assertFalse(got.get(0).sendFailed);
    RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void e_anUnreachableTargetFailsTheRequestAsNotSent() throws Exception {
    // Nobody listens on a port that was just let go.
    int closed;
    try (java.net.ServerSocket socket = new java.net.ServerSocket(0)) {
      closed = socket.getLocalPort();
    }
    ByteBuffer frame = send(400, false, 0, host, closed);
    List<Result> got = awaitResults(400, 1);
    assertEquals(1, got.size());
    assertEquals(MessageType.RPC_RESPONSE_ERROR, got.get(0).header.getMessageType());
    assertTrue(got.get(0).sendFailed);
    assertEquals(0, got.get(0).worker);
    RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void f_aSliceOrAHeapBufferFailsWithAnIOExceptionAndAFailureMessage() throws Exception {
    ByteBuffer frame = RdmaBufferPool.allocateNative(1024);
    int length = RdmaProbe.writeFrame(frame, 8, RdmaProbe.REQUEST, 500, 0);
    frame.position(8);
    ByteBuffer[] refused = {frame.slice(), ByteBuffer.allocate(1024)};
    for (int i = 0; i < refused.length; ++i) {
      int callId = 500 + i;
      ByteBuffer[] buffers = {refused[i]};
      try {
        RdmaBridge.sendRequest(host, port, 0, 0, 0, target, callId, 0, false, 0, buffers,
            new int[] {0}, new int[] {length});
        fail("no IOException");
      } catch (IOException e) {
        assertEquals("RDMA convertBuffers: not RDMA-capable buffer", e.getMessage());
      }
      List<Result> got = awaitResults(callId, 1);
      assertEquals(1, got.size());
      RPCHeader header = got.get(0).header;
      assertEquals(MessageType.RPC_RESPONSE_ERROR, header.getMessageType());
      assertEquals(ErrorType.NOT_ENOUGH_RESOURCES, header.getErrorResponse().getErrorType());
      assertEquals("Could not convert buffers", header.getErrorResponse().getErrorMessage());
      assertTrue(got.get(0).sendFailed);
      assertEquals(0, got.get(0).worker);
    }
    RdmaBufferPool.returnBufferNative(frame);
  }

  @Test
  public void g_argumentsTheBridgeCannotUseAreRefusedAndNothingIsSent() throws Exception {
    ByteBuffer frame = RdmaBufferPool.allocateNative(1024);
    int length = RdmaProbe.writeFrame(frame, 0, RdmaProbe.REQUEST, 600, 0);
    ByteBuffer[] buffers = {frame};
    List<Runnable> refused = new ArrayList<>();
    refused.add(() -> sendRaw(null, target, buffers, new int[] {0}, new int[] {length}));
    refused.add(() -> sendRaw(host, null, buffers, new int[] {0}, new int[] {length}));
    refused.add(() -> sendRaw(host, target, buffers, new int[0], new int[] {length}));
    refused.add(() -> sendRaw(host, target, buffers, new int[] {0}, new int[0]));
    refused.add(() -> sendRaw(host, target, buffers, new int[] {0}, new int[] {1025}));
    refused.add(() -> sendRaw(host, target, buffers, new int[] {-1}, new int[] {length}));
    refused.add(() -> sendRaw(host, target, buffers, new int[] {0}, new int[] {length - 1}));
    refused.add(() -> sendRaw(host, target, new ByteBuffer[] {null}, new int[] {0},
        new int[] {length}));
    for (Runnable call : refused) expect(IllegalArgumentException.class, call);
    expect(IllegalArgumentException.class,
        () -> RdmaBridge.getNextClientMessageBatch(newBatch(), CLIENT_WORKERS));
    expect(IllegalArgumentException.class,
        () -> RdmaBridge.getNextClientMessageBatch(new RdmaBridge.Message[3], 0));
    // The buffer is still Java's, and whole: it goes out as it is.
    RdmaBridge.sendRequest(host, port, 0, 0, 0, target, 600, 0, false, 0, buffers,
        new int[] {0}, new int[] {length});
    List<Result> got = awaitResults(600, 1);
    assertEquals(1, got.size());
    assertEquals(MessageType.RPC_RESPONSE_SUCCESS, got.get(0).header.getMessageType());
    synchronized (results) {
      for (Result result : results) {
        assertTrue(result.header.getCallId() != 600 || result == got.get(0));
      }
    }
    RdmaBufferPool.returnBufferNative(frame);
  }

  private static void sendRaw(String address, String toTarget, ByteBuffer[] buffers,
      int[] positions, int[] limits) {
    try {
      RdmaBridge.sendRequest(address, port, 0, 0, 0, toTarget, 600, 0, false, 0, buffers,
          positions, limits);
    } catch (IOException e) {
      throw new AssertionError(e);
    }
  }

  @Test
  public void h_theVerbsPageListsTheClientsQueuePairs() {
    String page = body(Bridge.getStatusPage("/verbs"));
    // One context, one section: its heading, and a row for the queue pair the calls used.
    assertEquals(page, 1, page.split("<h3>", -1).length - 1);
    assertTrue(page, page.contains("<table class=\"mainTable\">"));
    assertTrue(page, page.contains("<tr class=\"mainTable\"><td>"));
    assertTrue(page, page.contains("type=client"));
  }
}
