package com.kelvane.client;

import static com.kelvane.client.SyncExportFixture.ALICE;
import static com.kelvane.client.SyncExportFixture.TRUNCATED_MESSAGE;
import static com.kelvane.client.SyncExportFixture.bytes;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.google.protobuf.ByteString;
import com.kelvane.proto.GlobalTypes;
import com.kelvane.proto.JNI;
import com.kelvane.testing.NativeProbe;
import java.nio.ByteBuffer;
import org.junit.Test;

/** getXattr, setXattr, setAcl and getAcl. */
public class XattrOperationsTest extends SyncExportCase {
  private static JNI.XattrKeyValue entry(String name, String value) {
    return JNI.XattrKeyValue.newBuilder().setName(name).setValue(ByteString.copyFromUtf8(value))
        .build();
  }

  private static int getXattr(String path, String name, ByteBuffer value) {
    return JniAdapterBridge.getXattr(adapter, 0, ALICE, bytes(path), name, value);
  }

  @Test
  public void attributesRoundTrip() {
    String file = fixture.fresh("data", "attributes");
    fixture.createFile(file, 0644);
    byte[] request = JNI.SetXattrRequest.newBuilder()
        .addKeyValue(entry("user.a", "1"))
        .addKeyValue(entry("user.b", "hello"))
        .build().toByteArray();
    assertEquals(0, JniAdapterBridge.setXattr(adapter, 0, ALICE, bytes(file), request));

    // Without a (direct) buffer only the length comes back.
    assertEquals(5, getXattr(file, "user.b", null));
    ByteBuffer heap = ByteBuffer.allocate(16);
    assertEquals(5, getXattr(file, "user.b", heap));
    assertEquals(16, heap.limit());

    ByteBuffer value = ByteBuffer.allocateDirect(64);
    assertEquals(5, getXattr(file, "user.b", value));
    assertEquals(5, value.limit());
    byte[] read = new byte[5];
    value.get(read);
    assertEquals("hello", new String(read, java.nio.charset.StandardCharsets.UTF_8));
    value.clear();
    assertEquals(1, getXattr(file, "user.a", value));
    assertEquals(1, value.limit());
    assertEquals('1', value.get(0));

    // An entry without a value reaches the metadata service without one (which drops the
    // attribute); the entry after it is still set.
    byte[] mixed = JNI.SetXattrRequest.newBuilder()
        .addKeyValue(JNI.XattrKeyValue.newBuilder().setName("user.a"))
        .addKeyValue(entry("user.c", "xyz"))
        .build().toByteArray();
    assertEquals(0, JniAdapterBridge.setXattr(adapter, 0, ALICE, bytes(file), mixed));
    assertEquals(-61, getXattr(file, "user.a", null));
    assertEquals(3, getXattr(file, "user.c", null));
    assertEquals(5, getXattr(file, "user.b", null));

    // A failure leaves the limit alone.
    value.clear();
    assertEquals(-2, getXattr(fixture.fresh("data", "missing"), "user.a", value));
    assertEquals(64, value.limit());
  }

  @Test
  public void argumentsTheAdapterCannotTakeAreEinval() {
    String file = fixture.fresh("data", "einval");
    fixture.createFile(file, 0644);
    byte[] path = bytes(file);
    ByteBuffer buffer = ByteBuffer.allocateDirect(64);
    int[][] results = {
        {JniAdapterBridge.getXattr(adapter, 0, ALICE, path, null, buffer)},
        {JniAdapterBridge.getXattr(adapter, 0, ALICE, bytes(file + "\0"), "user.a", buffer)},
        {JniAdapterBridge.setXattr(adapter, 0, ALICE, path, null)},
        {JniAdapterBridge.setXattr(adapter, 0, ALICE, path, TRUNCATED_MESSAGE)},
        {JniAdapterBridge.setXattr(adapter, 0, TRUNCATED_MESSAGE, path, new byte[0])},
        {JniAdapterBridge.setAcl(adapter, 0, ALICE, path, null)},
        {JniAdapterBridge.setAcl(adapter, 0, ALICE, path, TRUNCATED_MESSAGE)},
        {JniAdapterBridge.getAcl(adapter, 0, ALICE, null, buffer)},
        {JniAdapterBridge.getAcl(adapter, -3, ALICE, path, buffer)},
    };
    for (int i = 0; i < results.length; i++) {
      assertEquals("case " + i, -22, results[i][0]);
    }
    assertEquals(64, buffer.limit());
  }

  @Test
  public void theAclRoundTripsAndMustFitTheBuffer() {
    String file = fixture.fresh("data", "acl");
    fixture.createFile(file, 0640);
    ByteBuffer roomy = ByteBuffer.allocateDirect(4096);
    int size = JniAdapterBridge.getAcl(adapter, 0, ALICE, bytes(file), roomy);
    assertTrue("getAcl gave " + size, size > 0);
    assertEquals(size, roomy.limit());
    GlobalTypes.AccessControlList acl =
        SyncExportFixture.parse(roomy, GlobalTypes.AccessControlList.parser());
    assertTrue(acl.toString(), acl.getEntriesCount() > 0);

    assertEquals(0, JniAdapterBridge.setAcl(adapter, 0, ALICE, bytes(file), acl.toByteArray()));
    ByteBuffer exact = ByteBuffer.allocateDirect(size);
    assertEquals(size, JniAdapterBridge.getAcl(adapter, 0, ALICE, bytes(file), exact));
    assertEquals(acl, SyncExportFixture.parse(exact, GlobalTypes.AccessControlList.parser()));

    NativeProbe.takeLogLines();
    ByteBuffer small = ByteBuffer.allocateDirect(size - 1);
    assertEquals(-5, JniAdapterBridge.getAcl(adapter, 0, ALICE, bytes(file), small));
    assertEquals(size - 1, small.limit());
    assertEquals(1, NativeProbe.logLinesContaining(
        "Failed to serialize acl to given buffer. " + size + " " + (size - 1)).size());
    assertEquals(-5, JniAdapterBridge.getAcl(adapter, 0, ALICE, bytes(file),
        ByteBuffer.allocate(4096)));
    assertEquals(-2, JniAdapterBridge.getAcl(adapter, 0, ALICE,
        bytes(fixture.fresh("data", "missing")), roomy));
  }
}
