package com.kelvane.client;

import static com.kelvane.client.SyncExportFixture.ALICE;
import static com.kelvane.client.SyncExportFixture.ROOT;
import static com.kelvane.client.SyncExportFixture.TRUNCATED_MESSAGE;
import static com.kelvane.client.SyncExportFixture.bytes;
import static org.junit.Assert.assertEquals;

import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.testing.NativeProbe;
import java.util.concurrent.Callable;
import org.junit.Test;

/** The exports that change the namespace, by path and by parent id and name. */
public class NamespaceOperationsTest extends SyncExportCase {
  private static int errnoOf(String path) {
    return fixture.stat(ALICE, path, new MRCLOWLEVEL.Stat[1]);
  }

  @Test
  public void entriesAreMadeMovedLinkedAndRemovedByPath() {
    String dir = fixture.fresh("data", "tree");
    fixture.mkdir(dir, 0755);
    assertEquals(040000, fixture.stat(dir).getPosixAttrs().getMode() & 0170000);
    fixture.createFile(dir + "/a", 0644);

    assertEquals(0, JniAdapterBridge.rename(adapter, 0, ALICE, bytes(dir + "/a"), bytes(dir + "/b")));
    assertEquals(-2, errnoOf(dir + "/a"));
    assertEquals(0, JniAdapterBridge.link(adapter, 0, ALICE, bytes(dir + "/b"), bytes(dir + "/c")));
    assertEquals(2, fixture.stat(dir + "/c").getPosixAttrs().getNlinks());
    // Java names the link first, then its target.
    assertEquals(0, JniAdapterBridge.symlink(adapter, 0, ALICE, bytes(dir + "/s"), bytes("b")));
    assertEquals("b", fixture.stat(dir + "/s").getPosixAttrs().getSymlinkTarget().toStringUtf8());

    assertEquals(-39, JniAdapterBridge.rmdir(adapter, 0, ALICE, bytes(dir)));
    for (String name : new String[] {"b", "c", "s"}) {
      assertEquals(name, 0, JniAdapterBridge.unlink(adapter, 0, ALICE, bytes(dir + "/" + name)));
    }
    assertEquals(0, JniAdapterBridge.rmdir(adapter, 0, ALICE, bytes(dir)));
    assertEquals(-2, errnoOf(dir));
    assertEquals(-2, JniAdapterBridge.unlink(adapter, 0, ALICE, bytes(dir + "/b")));
    assertEquals(-2, JniAdapterBridge.rmdir(adapter, 0, ALICE, bytes(dir)));
  }

  @Test
  public void pathsInTwoVolumesAreExdev() {
    String file = fixture.fresh("data", "stays");
    fixture.createFile(file, 0644);
    String elsewhere = fixture.fresh("other", "moved");
    assertEquals(-18, JniAdapterBridge.rename(adapter, 0, ALICE, bytes(file), bytes(elsewhere)));
    assertEquals(-18, JniAdapterBridge.link(adapter, 0, ALICE, bytes(file), bytes(elsewhere)));
    assertEquals(-18, JniAdapterBridge.prependAsVersion(adapter, 0, ALICE, bytes(file),
        bytes(elsewhere)));
    fixture.stat(file);
    assertEquals(-2, errnoOf(elsewhere));
  }

  @Test
  public void renameAndPrependAsVersionCountAsRename() {
    long before = NativeProbe.metricValue("/jni/ops_total", "op=RENAME");
    String file = fixture.fresh("data", "counted");
    fixture.createFile(file, 0644);
    assertEquals(0, JniAdapterBridge.rename(adapter, 0, ALICE, bytes(file), bytes(file + "x")));
    JniAdapterBridge.prependAsVersion(adapter, 0, ALICE, bytes(file + "x"), bytes(file + "y"));
    assertEquals(before + 2, NativeProbe.metricValue("/jni/ops_total", "op=RENAME"));
    assertEquals(0, NativeProbe.metricValue("/jni/ops_in_flight", "op=RENAME"));
  }

  @Test
  public void entriesAreChangedByParentIdAndName() {
    String dir = fixture.fresh("data", "by-id");
    fixture.mkdir(dir, 0755);
    long parent = fixture.stat(dir).getFileId();
    fixture.mkdir(dir + "/sub", 0755);
    fixture.createFile(dir + "/f", 0644);
    fixture.createFile(dir + "/g", 0644);

    assertEquals(0, JniAdapterBridge.rmdirByParentAndName(adapter, 0, ALICE, bytes("data"),
        parent, bytes("sub")));
    assertEquals(-2, errnoOf(dir + "/sub"));
    assertEquals(0, JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, "data", parent,
        bytes("f"), 0, 0, false));
    assertEquals(-2, errnoOf(dir + "/f"));
    assertEquals(0, JniAdapterBridge.conditionalRename(adapter, 0, ALICE, "data", parent,
        bytes("g"), parent, bytes("h"), false, 0, 0, false, false, false));
    assertEquals(-2, errnoOf(dir + "/g"));
    fixture.stat(dir + "/h");
    // Onto itself: nothing to do.
    assertEquals(0, JniAdapterBridge.conditionalRename(adapter, 0, ALICE, "data", parent,
        bytes("h"), parent, bytes("h"), true, 0, 0, false, false, false));
    fixture.stat(dir + "/h");
    assertEquals(-2, JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, "data", parent,
        bytes("f"), 0, 0, false));
  }

  @Test
  public void chownChangesOnlyTheNamesGiven() {
    String file = fixture.fresh("data", "owned");
    fixture.createFile(file, 0644);
    MRCLOWLEVEL.PosixAttributes start = fixture.stat(file).getPosixAttrs();
    // {user, group, expected owner, expected group}
    String[][] cases = {
        {"", "", start.getOwner(), start.getGroup()},
        {"", "staff", start.getOwner(), "staff"},
        {"bob", "", "bob", "staff"},
        {"carol", "wheel", "carol", "wheel"},
    };
    for (String[] c : cases) {
      assertEquals(0, JniAdapterBridge.chown(adapter, 0, ROOT, bytes(file), c[0], c[1]));
      MRCLOWLEVEL.PosixAttributes now = fixture.stat(file).getPosixAttrs();
      assertEquals(c[0] + "/" + c[1], c[2], now.getOwner());
      assertEquals(c[0] + "/" + c[1], c[3], now.getGroup());
    }
  }

  @Test
  public void argumentsTheAdapterCannotTakeAreEinval() throws Exception {
    String dir = fixture.fresh("data", "einval");
    fixture.mkdir(dir, 0755);
    long parent = fixture.stat(dir).getFileId();
    fixture.createFile(dir + "/f", 0644);
    byte[] path = bytes(dir + "/f");
    byte[] nul = bytes(dir + "/f\0g");
    Object[][] cases = {
        {"unlink NUL", (Callable<Integer>) () -> JniAdapterBridge.unlink(adapter, 0, ALICE, nul)},
        {"unlink bad credentials", (Callable<Integer>) () -> JniAdapterBridge.unlink(adapter, 0, TRUNCATED_MESSAGE, path)},
        {"unlink retry mode 8", (Callable<Integer>) () -> JniAdapterBridge.unlink(adapter, 8, ALICE, path)},
        {"rmdir null", (Callable<Integer>) () -> JniAdapterBridge.rmdir(adapter, 0, ALICE, null)},
        {"mkdir NUL", (Callable<Integer>) () -> JniAdapterBridge.mkdir(adapter, 0, ALICE, nul, 0755)},
        {"rename null target", (Callable<Integer>) () -> JniAdapterBridge.rename(adapter, 0, ALICE, path, null)},
        {"link NUL", (Callable<Integer>) () -> JniAdapterBridge.link(adapter, 0, ALICE, path, nul)},
        {"symlink NUL target", (Callable<Integer>) () -> JniAdapterBridge.symlink(adapter, 0, ALICE, bytes(dir + "/s"), bytes("a\0b"))},
        {"conditionalUnlink null name", (Callable<Integer>) () -> JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, "data", parent, null, 0, 0, false)},
        {"conditionalUnlink empty name", (Callable<Integer>) () -> JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, "data", parent, new byte[0], 0, 0, false)},
        {"conditionalUnlink parent 0", (Callable<Integer>) () -> JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, "data", 0, bytes("f"), 0, 0, false)},
        {"conditionalUnlink null volume", (Callable<Integer>) () -> JniAdapterBridge.conditionalUnlink(adapter, 0, ALICE, null, parent, bytes("f"), 0, 0, false)},
        {"conditionalRename new parent 0", (Callable<Integer>) () -> JniAdapterBridge.conditionalRename(adapter, 0, ALICE, "data", parent, bytes("f"), 0, bytes("g"), false, 0, 0, false, false, false)},
        {"conditionalRename null new name", (Callable<Integer>) () -> JniAdapterBridge.conditionalRename(adapter, 0, ALICE, "data", parent, bytes("f"), parent, null, false, 0, 0, false, false, false)},
        {"rmdirByParentAndName null volume", (Callable<Integer>) () -> JniAdapterBridge.rmdirByParentAndName(adapter, 0, ALICE, null, parent, bytes("f"))},
        {"rmdirByParentAndName parent 0", (Callable<Integer>) () -> JniAdapterBridge.rmdirByParentAndName(adapter, 0, ALICE, bytes("data"), 0, bytes("f"))},
        {"chown null user", (Callable<Integer>) () -> JniAdapterBridge.chown(adapter, 0, ROOT, path, null, "")},
        {"chown null group", (Callable<Integer>) () -> JniAdapterBridge.chown(adapter, 0, ROOT, path, "", null)},
        {"deleteFileData null descriptor", (Callable<Integer>) () -> JniAdapterBridge.deleteFileData(adapter, 0, "data", null)},
        {"deleteFileData bad descriptor", (Callable<Integer>) () -> JniAdapterBridge.deleteFileData(adapter, 0, "data", TRUNCATED_MESSAGE)},
        {"deleteFileData null volume", (Callable<Integer>) () -> JniAdapterBridge.deleteFileData(adapter, 0, null, new byte[0])},
        {"adapter 0", (Callable<Integer>) () -> JniAdapterBridge.unlink(0, 0, ALICE, path)},
    };
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      Callable<Integer> call = (Callable<Integer>) c[1];
      assertEquals((String) c[0], Integer.valueOf(-22), call.call());
    }
    // None of them touched the file.
    fixture.stat(dir + "/f");
    assertEquals(-2, errnoOf(dir + "/s"));
  }
}
