package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.foundation.buffer.BufferPool;
import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.EcProbe;
import com.kelvane.testing.EcProbe.Answer;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StandinFixture;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The "jni" pool: its workers, its life across adapters and what a release does to the tasks
 * of its adapter. Every test releases what it creates, so each starts without a pool.
 */
public class JniPoolTest extends StandinFixture {
  @BeforeClass
  public static void start() throws Exception {
    startCluster("data");
  }

  private static byte[] fileWithAnswer(long adapter, String name, int size) {
    String path = "/data/" + name;
    assertEquals(size, EcProbe.writeFile(adapter, path, new byte[size]));
    byte[] answer =
        EcProbe.openResponse(adapter, path, "data", cluster.volume("data").uuid, false);
    assertNotNull(answer);
    return answer;
  }

  private static long validatedSize(long adapter, byte[] response) throws Exception {
    Answer answer = new Answer();
    JniAdapterBridge.validateFileSizeAsync(adapter, response, answer);
    assertTrue(answer.await().success);
    return JNI.ValidateFileSizeResponse.parseFrom(answer.message).getFileSize();
  }

  private static List<String> expectedWorkers(int count) {
    List<String> names = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      names.add("K-tp-jni" + i);
    }
    names.sort(null);
    return names;
  }

  @Test
  public void poolHasNamedWorkersAndIsMadeAgainAfterTheLastRelease() throws Exception {
    long adapter = createAdapter();
    byte[] response = fileWithAnswer(adapter, "first", 11);
    assertEquals(11, validatedSize(adapter, response));
    assertEquals(expectedWorkers(50), EcProbe.threadsNamed("K-tp-jni"));

    // The last release stops the pool and its workers.
    assertTrue(JniAdapterBridge.releaseAdapter(adapter));
    assertEquals(0, EcProbe.threadsNamed("K-tp-jni").size());

    // The next asynchronous call is answered by a new pool, sized by the option as it is now.
    adapter = createAdapter("--jni_threads=3");
    try {
      response = fileWithAnswer(adapter, "second", 22);
      assertEquals(22, validatedSize(adapter, response));
      assertEquals(expectedWorkers(3), EcProbe.threadsNamed("K-tp-jni"));
    } finally {
      assertTrue(JniAdapterBridge.releaseAdapter(adapter));
    }
    assertEquals(0, BufferPool.outstanding());
  }

  @Test
  public void releaseAnswersQueuedTasksAndWaitsForTheRunningOne() throws Exception {
    // One worker: a task blocked in its callback holds back the one queued after it.
    long adapter = createAdapter("--jni_threads=1");
    byte[] response = fileWithAnswer(adapter, "held", 5);
    CountDownLatch entered = new CountDownLatch(1);
    CountDownLatch proceed = new CountDownLatch(1);
    Answer running = new Answer(() -> {
      entered.countDown();
      try {
        assertTrue(proceed.await(60, TimeUnit.SECONDS));
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    });
    JniAdapterBridge.validateFileSizeAsync(adapter, response, running);
    assertTrue(entered.await(60, TimeUnit.SECONDS));
    Answer queued = new Answer();
    JniAdapterBridge.getRebuildStateAsync(adapter, response, 0, queued);

    NativeProbe.takeLogLines();
    AtomicBoolean released = new AtomicBoolean();
    Thread releaser = new Thread(() -> released.set(JniAdapterBridge.releaseAdapter(adapter)));
    releaser.start();
    // The release has refused the queued task and waits for the running one.
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (NativeProbe.logLinesContaining("1 queued refused, waiting for 1 running").isEmpty()) {
      assertTrue("the release did not reach the adapter's tasks", System.nanoTime() < deadline);
      Thread.onSpinWait();
    }
    assertFalse(released.get());
    proceed.countDown();
    releaser.join(60_000);
    assertTrue(released.get());

    assertTrue(running.await().success);
    assertEquals(5, JNI.ValidateFileSizeResponse.parseFrom(running.message).getFileSize());
    queued.await();
    assertFalse(queued.success);
    RPC.RPCHeader.ErrorResponse error = RPC.RPCHeader.ErrorResponse.parseFrom(queued.message);
    assertEquals(RPC.ErrorType.IO_ERROR, error.getErrorType());
    assertEquals("Client adapter released before the operation ran", error.getErrorMessage());
    assertEquals(0, BufferPool.outstanding());
    for (String operation : new String[] {"VALIDATE_FILE_SIZE_ASYNC", "GET_REBUILD_STATE_ASYNC"}) {
      assertEquals(0, NativeProbe.metricValue("/jni/ops_in_flight", "op=" + operation));
    }
  }

  @Test
  public void callOnAStaleSharedHandleAfterTheLastReleaseIsAnswered() throws Exception {
    long shared = JniAdapterBridge.createAdapter(
        new String[] {cluster.registry()}, new String[0], S3_PROXY, true, null);
    assertNotEquals(0, shared);
    byte[] response = fileWithAnswer(shared, "stale", 3);
    assertTrue(JniAdapterBridge.releaseAdapter(shared));
    assertEquals(0, EcProbe.threadsNamed("K-tp-jni").size());

    Answer answer = new Answer();
    JniAdapterBridge.validateFileSizeAsync(shared, response, answer);
    assertFalse(answer.await().success);
    RPC.RPCHeader.ErrorResponse error = RPC.RPCHeader.ErrorResponse.parseFrom(answer.message);
    assertEquals(RPC.ErrorType.IO_ERROR, error.getErrorType());

    // The pool made for the call goes with the next last release.
    assertTrue(JniAdapterBridge.releaseAdapter(createAdapter()));
    assertEquals(0, EcProbe.threadsNamed("K-tp-jni").size());
    assertEquals(0, BufferPool.outstanding());
  }

  @Test
  public void exceptionOfTheJavaCallbackIsLoggedAndCleared() throws Exception {
    long adapter = createAdapter();
    byte[] response = fileWithAnswer(adapter, "thrower", 4);
    NativeProbe.takeLogLines();
    Answer answer = new Answer(() -> {
      throw new IllegalStateException("callback failed");
    });
    JniAdapterBridge.validateFileSizeAsync(adapter, response, answer);
    assertTrue(answer.await().success);
    // The release waits for the task, so its log is complete and its buffer back.
    assertTrue(JniAdapterBridge.releaseAdapter(adapter));
    assertEquals(1, NativeProbe.logLinesContaining("Java exception in callOnSuccess (cleared): "
        + "java.lang.IllegalStateException: callback failed").size());
    assertEquals(0, BufferPool.outstanding());
  }
}
