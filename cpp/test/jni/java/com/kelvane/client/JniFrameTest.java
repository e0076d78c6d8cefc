package com.kelvane.client;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.foundation.PosixErrorException;
import com.kelvane.proto.RPC;
import com.kelvane.testing.NativeProbe;
import com.kelvane.testing.StdHash;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.BeforeClass;
import org.junit.Test;

/** The frame every export runs in: metrics, the caller's context, retry modes, exceptions. */
public class JniFrameTest {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private static Exception thrownBy(int errno, String message) {
    try {
      JniAdapterBridge.throwPosixException(errno, message);
    } catch (Exception e) {
      return e;
    }
    fail("throwPosixException threw nothing");
    return null;
  }

  @Test
  public void throwPosixExceptionLeavesThePosixErrorException() {
    Exception e = thrownBy(2, "x");
    assertTrue(e instanceof PosixErrorException);
    assertEquals(RPC.POSIXErrno.POSIX_ERROR_ENOENT, ((PosixErrorException) e).getErrno());
    assertEquals("x", e.getMessage());
  }

  @Test
  public void throwPosixExceptionWithANumberThatIsNoErrnoStillThrows() {
    Exception e = thrownBy(123456, "unknown number");
    assertTrue(e instanceof PosixErrorException);
    assertNull(((PosixErrorException) e).getErrno());
    assertEquals("unknown number", e.getMessage());
  }

  @Test
  public void throwPosixExceptionKeepsNonAsciiTextAndAcceptsNull() {
    assertEquals("Grüße 日本 \uD83D\uDE00", thrownBy(5, "Grüße 日本 \uD83D\uDE00").getMessage());
    assertEquals("", thrownBy(5, null).getMessage());
  }

  @Test
  public void operationScopeCountsTheCallAndReturnsInFlightToItsValue() {
    String op = "PROBE_SCOPE";
    long totalBefore = NativeProbe.operationsTotal(op);
    AtomicLong totalInside = new AtomicLong();
    AtomicLong inFlightInside = new AtomicLong();
    AtomicLong nestedInFlight = new AtomicLong();
    NativeProbe.runInScope(op, () -> {
      totalInside.set(NativeProbe.operationsTotal(op));
      inFlightInside.set(NativeProbe.operationsInFlight(op));
      NativeProbe.runInScope(op, () -> nestedInFlight.set(NativeProbe.operationsInFlight(op)));
    });
    assertEquals(totalBefore + 1, totalInside.get());
    assertEquals(1, inFlightInside.get());
    assertEquals(2, nestedInFlight.get());
    assertEquals(0, NativeProbe.operationsInFlight(op));
    assertEquals(totalBefore + 2, NativeProbe.operationsTotal(op));
    // Another operation's entries are its own.
    assertEquals(0, NativeProbe.operationsTotal("PROBE_UNUSED"));
  }

  @Test
  public void operationScopeEndsWhenTheBodyThrows() {
    String op = "PROBE_THROWING";
    try {
      NativeProbe.runInScope(op, () -> {
        throw new IllegalStateException("inside");
      });
      fail("the body's exception did not arrive");
    } catch (IllegalStateException expected) {
      assertEquals("inside", expected.getMessage());
    }
    assertEquals(0, NativeProbe.operationsInFlight(op));
    assertEquals(1, NativeProbe.operationsTotal(op));
  }

  private static byte[] credentials(String username) {
    RPC.UserCredentials.Builder builder = RPC.UserCredentials.newBuilder().addGroups("staff");
    if (username != null) {
      builder.setUsername(username);
    }
    return builder.build().toByteArray();
  }

  @Test
  public void contextFromCredentialsWithAUserName() {
    String[] names = {"alice", "bob", "a-name-longer-than-eight-bytes", "jörg", ""};
    for (String name : names) {
      long uid = StdHash.hash(name) & 0xffff;
      String expected = uid + "|-1|S3|" + name + "|" + name + "|installed|clone-equal|cleared";
      assertEquals(name, expected, NativeProbe.describeContext(credentials(name)));
      // The same name gives the same uid in every call.
      assertEquals(name, expected, NativeProbe.describeContext(credentials(name)));
    }
  }

  @Test
  public void contextFollowsTheCredentialsOfEachCall() {
    // A thread that changes its credentials, comes back to earlier ones, passes ones too large
    // to keep and ones that do not parse gets each call's own identity.
    String large = "l".repeat(300);
    String[] names = {"alice", "bob", "alice", large, "bob", null, "alice", large, "carol"};
    for (String name : names) {
      String expected = name == null
          ? "-1|-1|Internal Client|||installed|clone-equal|cleared"
          : (StdHash.hash(name) & 0xffff) + "|-1|S3|" + name + "|" + name
              + "|installed|clone-equal|cleared";
      assertEquals(String.valueOf(name), expected, NativeProbe.describeContext(credentials(name)));
      assertEquals("unparsable", NativeProbe.describeContext(new byte[] {0x0a, 0x05, 'a'}));
    }
  }

  @Test
  public void contextWithoutAUserNameIsTheInternalClient() {
    String expected = "-1|-1|Internal Client|||installed|clone-equal|cleared";
    assertEquals(expected, NativeProbe.describeContext(credentials(null)));
    assertEquals(expected, NativeProbe.describeContext(null));
  }

  @Test
  public void credentialsThatDoNotParseAreRefused() {
    // A length-delimited user name that claims five bytes and carries one.
    assertEquals("unparsable", NativeProbe.describeContext(new byte[] {0x0a, 0x05, 'a'}));
  }

  @Test
  public void retryModeHoldsOnlyDuringTheFrame() {
    // {thread mode before, frame's mode, mode inside, mode after}
    int[][] cases = {
        {3, 0, 3, 3}, // 0 keeps the thread's mode
        {3, 5, 5, 3},
        {6, 1, 1, 6},
        {3, 7, 3, 3}, // not a mode: the frame changes nothing
        {3, -1, 3, 3},
    };
    for (int[] c : cases) {
      assertArrayEquals("mode " + c[1], new int[] {c[2], c[3]}, NativeProbe.retryModes(c[0], c[1]));
    }
  }

  @Test
  public void anExportsContextStepsAsideForNoneAndGivesTheThreadsBack() {
    assertTrue(NativeProbe.contextStepsAside());
  }

  @Test
  public void pathArgumentsKeepTheirBytesAndRefuseNul() {
    byte[][] kept = {{}, {'/', 'a'}, {(byte) 0xff, (byte) 0xc3, '/'}};
    for (byte[] path : kept) {
      assertArrayEquals(path, NativeProbe.pathArgument(path));
    }
    assertNull(NativeProbe.pathArgument(new byte[] {'/', 'a', 0, 'b'}));
    assertNull(NativeProbe.pathArgument(null));
  }

  @Test
  public void aResultMessageFillsTheBufferFromItsStartUpToItsLimit() throws Exception {
    RPC.UserCredentials message = RPC.UserCredentials.newBuilder().setUsername("alice")
        .addGroups("staff").setTenantDomain("t").build();
    int size = message.getSerializedSize();
    for (int capacity : new int[] {size, size + 10}) {
      ByteBuffer buffer = ByteBuffer.allocateDirect(capacity);
      buffer.position(2); // the message goes to the buffer's start whatever the position
      assertEquals(size, NativeProbe.writeCredentials(buffer, message.toByteArray()));
      assertEquals(size, buffer.limit());
      assertEquals(2, buffer.position());
      buffer.position(0);
      assertEquals(message, RPC.UserCredentials.parseFrom(buffer));
    }
  }

  @Test
  public void aResultMessageThatDoesNotFitLeavesTheBufferAlone() {
    RPC.UserCredentials message = RPC.UserCredentials.newBuilder().setUsername("alice").build();
    int size = message.getSerializedSize();
    ByteBuffer[] buffers = {ByteBuffer.allocateDirect(size - 1), ByteBuffer.allocate(size + 10)};
    String[] logged = {size + " " + (size - 1), size + " -1"};
    for (int i = 0; i < buffers.length; i++) {
      NativeProbe.takeLogLines();
      int limit = buffers[i].limit();
      assertEquals(-12, NativeProbe.writeCredentials(buffers[i], message.toByteArray()));
      assertEquals(limit, buffers[i].limit());
      assertEquals(1, NativeProbe.logLinesContaining(
          "Failed to serialize stat to given buffer. " + logged[i]).size());
    }
  }

  @Test
  public void nativeTextBecomesAJavaStringWhateverItsBytes() {
    Object[][] cases = {
        {new byte[] {'A', '/', 'b'}, "A/b"},
        {new byte[0], ""},
        // A NUL byte of C++ text stays a character, in ASCII text too.
        {new byte[] {'a', 0, 'b'}, "a\u0000b"},
        {new byte[] {0}, "\u0000"},
        {new byte[] {(byte) 0xc3, (byte) 0xa9}, "\u00e9"},
        {new byte[] {(byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80}, "\uD83D\uDE00"},
        // The JVM's own form of the same character and of NUL.
        {new byte[] {(byte) 0xed, (byte) 0xa0, (byte) 0xbd, (byte) 0xed, (byte) 0xb8, (byte) 0x80},
            "\uD83D\uDE00"},
        {new byte[] {(byte) 0xc0, (byte) 0x80}, "\u0000"},
        // Not UTF-8: each stray byte is a replacement character.
        {new byte[] {(byte) 0xff, 'x'}, "\uFFFDx"},
        {new byte[] {(byte) 0xe2, (byte) 0x82}, "\uFFFD\uFFFD"},
        {new byte[] {(byte) 0xc1, (byte) 0x81}, "\uFFFD\uFFFD"},
        {new byte[] {(byte) 0xf4, (byte) 0x90, (byte) 0x80, (byte) 0x80},
            "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (Object[] c : cases) {
      assertEquals(java.util.Arrays.toString((byte[]) c[0]), c[1],
          NativeProbe.javaStringOf((byte[]) c[0]));
    }
  }
}
