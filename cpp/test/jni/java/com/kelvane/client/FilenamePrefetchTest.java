package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.StandinFixture;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Reading numbered files in order from Java on the stand-in cluster, whose volume names their
 * pattern: the cluster's metadata service has opened most files before the application asks
 * for them, so fewer of the application's opens wait for it than there are files.
 */
public class FilenamePrefetchTest extends StandinFixture {
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0x40;
  private static final int FILES = 200;
  private static final byte[] ALICE =
      RPC.UserCredentials.newBuilder().setUsername("alice").addGroups("alice").build()
          .toByteArray();

  @BeforeClass
  public static void start() throws Exception {
    startCluster("data");
    // Before the adapter opens the volume, which reads the configuration then.
    assertEquals("ok", cluster.command("prefetch data (.*_)([0-9]+)(\\.dat) 2"));
    adapter = createAdapter();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static String name(int number) {
    return String.format("frame_%05d.dat", number);
  }

  /** How often the metadata service opened the file so far. */
  private static int opens(String path) throws Exception {
    String answer = cluster.command("opens data " + path);
    assertTrue(answer, answer.startsWith("opens "));
    return Integer.parseInt(answer.substring("opens ".length()));
  }

  @Test
  public void numberedFilesReadInOrderAreOpenedAheadOfTheReader() throws Exception {
    assertEquals(0, JniAdapterBridge.mkdir(adapter, 0, ALICE, bytes("/data/seq"), 0755));
    for (int number = 1; number <= FILES; ++number) {
      long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes("/data/seq/" + name(number)),
          0644, O_RDWR | O_CREAT, 0, null);
      assertTrue("create gave " + file, file > 0);
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    }

    int openedAhead = 0;
    int waited = 0;
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    ByteBuffer data = ByteBuffer.allocateDirect(64 * 1024);
    for (int number = 1; number <= FILES; ++number) {
      String path = "/seq/" + name(number);
      int before = opens(path);
      // One open came from the creation.
      if (before > 1) ++openedAhead;
      result.clear();
      int size = JniAdapterBridge.open(adapter, 0, ALICE, bytes("/data" + path), O_RDONLY, result,
          false, false, null, false);
      assertTrue("open gave " + size, size > 0);
      ByteBuffer answer = result.duplicate();
      answer.position(0).limit(size);
      long file = JNI.OpenResponse.parseFrom(answer).getFileHandle();
      if (opens(path) > before) ++waited;
      assertEquals(0, JniAdapterBridge.read(adapter, 0, file, 0, data.capacity(), data));
      assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
    }
    System.out.println("opened ahead " + openedAhead + ", waited " + waited + " of " + FILES);
    assertTrue("opened ahead " + openedAhead, openedAhead > FILES / 2);
    assertTrue("waited " + waited, waited < FILES);
  }
}
