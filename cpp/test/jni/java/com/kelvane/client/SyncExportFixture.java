package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;

import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.proto.RPC;
import com.kelvane.testing.StandinCluster;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What the tests of the synchronous exports share: the stand-in cluster with the volumes
 * "data", "other" and "billing" (of tenant "acme") and one adapter serving them (both owned by
 * SyncExportCase), and helpers over them. Paths are "/data/..." and "/other/...".
 */
final class SyncExportFixture {
  static final String[] VOLUMES = {"data", "other", "billing@acme"};
  static final int O_RDONLY = 0;
  static final int O_RDWR = 2;
  static final int O_CREAT = 0x40;

  final StandinCluster cluster;
  final long adapter;
  private final AtomicInteger names = new AtomicInteger();

  SyncExportFixture(StandinCluster cluster, long adapter) {
    this.cluster = cluster;
    this.adapter = adapter;
  }

  static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /** Serialised credentials of `user`, member of the group of the same name. */
  static byte[] user(String name) {
    return RPC.UserCredentials.newBuilder().setUsername(name).addGroups(name).build()
        .toByteArray();
  }

  static final byte[] ALICE = user("alice");
  static final byte[] BOB = user("bob");
  static final byte[] ROOT = user("root");

  /** A path below `volume` that no other test uses. */
  String fresh(String volume, String prefix) {
    return "/" + volume + "/" + prefix + "-" + names.incrementAndGet();
  }

  /** Creates an empty file as alice and closes it. */
  void createFile(String path, int mode) {
    long file = JniAdapterBridge.create(adapter, 0, ALICE, bytes(path), mode, O_RDWR | O_CREAT,
        0, null);
    assertNotEquals("create " + path + " gave " + file, true, file < 0);
    assertEquals(0, JniAdapterBridge.close(adapter, 0, null, file));
  }

  void mkdir(String path, int mode) {
    assertEquals(0, JniAdapterBridge.mkdir(adapter, 0, ALICE, bytes(path), mode));
  }

  /** getAttr's result as `credentials`: the errno, or 0 with the Stat in `stat[0]`. */
  int stat(byte[] credentials, String path, MRCLOWLEVEL.Stat[] stat) {
    ByteBuffer result = ByteBuffer.allocateDirect(4096);
    int status = JniAdapterBridge.getAttr(adapter, 0, credentials, bytes(path), false, false,
        false, result);
    if (status < 0) {
      return status;
    }
    assertEquals(status, result.limit());
    stat[0] = parse(result, MRCLOWLEVEL.Stat.parser());
    return 0;
  }

  /** The Stat of an existing path, as alice. */
  MRCLOWLEVEL.Stat stat(String path) {
    MRCLOWLEVEL.Stat[] stat = new MRCLOWLEVEL.Stat[1];
    assertEquals("getAttr " + path, 0, stat(ALICE, path, stat));
    return stat[0];
  }

  static <T> T parse(ByteBuffer buffer, com.google.protobuf.Parser<T> parser) {
    try {
      ByteBuffer view = buffer.duplicate();
      view.position(0);
      return parser.parseFrom(view);
    } catch (com.google.protobuf.InvalidProtocolBufferException e) {
      throw new AssertionError("result does not parse", e);
    }
  }

  /** Bytes that are no complete message of any schema: a field whose length runs past the end. */
  static final byte[] TRUNCATED_MESSAGE = {0x0a, 0x05, 0x61};
}
