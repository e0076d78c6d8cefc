package com.kelvane.demo;

import com.google.protobuf.InvalidProtocolBufferException;
import com.google.protobuf.Parser;
import com.kelvane.bridge.Bridge;
import com.kelvane.client.JniAdapterBridge;
import com.kelvane.proto.JNI;
import com.kelvane.proto.MRCLOWLEVEL;
import com.kelvane.proto.RPC;
import com.kelvane.testing.StandinCluster;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

/**
 * A small Java client of libkelvane.so, as a Java service uses it: loads the library (system
 * property "kelvane.library"), sets up the buffer pool, creates an adapter on a cluster and
 * works with files in a directory of its own, printing each step with its result and time.
 * Without arguments it starts the stand-in cluster program (system property "kelvane.cluster")
 * with the volume "demo" and the coded (4+2) volume "ec" on six devices, and after the files
 * of "demo" repairs a coded file whose device it took down and wiped; with "REGISTRY [VOLUME]"
 * it uses a cluster that already runs, without the coded part (it needs the stand-in's fault
 * commands). Any failure or mismatch ends it with status 1.
 *
 *   ClientDemo [REGISTRY [VOLUME]]
 */
public final class ClientDemo {
  private static final int S3_PROXY = 24;
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0x40;
  private static final String CODED_VOLUME = "ec";
  // Four data and two parity stripes, one parity write per commit, 4 KiB blocks, 128 KiB
  // objects; the file fills five rows of the six devices.
  private static final String CODED_LAYOUT = "4+2,1,4096,131072";
  private static final int CODED_BYTES = (5 << 20) / 2;
  private static final byte[] CREDENTIALS =
      RPC.UserCredentials.newBuilder().setUsername("demo").addGroups("demo").build().toByteArray();

  /** A failed step. */
  private static final class DemoFailure extends Exception {
    DemoFailure(String message) {
      super(message);
    }
  }

  /** One step's body: its result as a short text. */
  private interface Step {
    String run() throws Exception;
  }

  private final long adapter;

  private ClientDemo(long adapter) {
    this.adapter = adapter;
  }

  public static void main(String[] args) {
    try {
      run(args);
      System.out.println("demo: done");
      // Ends now, whatever threads the library still runs.
      System.exit(0);
    } catch (Exception e) {
      System.out.println("demo: FAILED: " + e.getMessage());
      System.exit(1);
    }
  }

  private static void run(String[] args) throws Exception {
    String library = System.getProperty("kelvane.library");
    if (library == null) {
      throw new DemoFailure("set the system property kelvane.library to libkelvane.so's path");
    }
    step("load " + library, () -> {
      System.load(library);
      return "loaded";
    });
    step("initialize the buffer pool", () -> {
      Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
      return "plain memory";
    });
    try {
      if (args.length > 0) {
        runOn(args[0], args.length > 1 ? args[1] : "demo", null);
      } else {
        if (System.getProperty("kelvane.cluster") == null) {
          throw new DemoFailure(
              "give a registry address or set kelvane.cluster to the stand-in cluster program");
        }
        StandinCluster[] started = new StandinCluster[1];
        step("start the stand-in cluster", () -> {
          started[0] = new StandinCluster(
              List.of("--devices", "6", "--coded", CODED_VOLUME + "=" + CODED_LAYOUT), "demo",
              CODED_VOLUME);
          return "registry " + started[0].registry() + ", volumes demo and " + CODED_VOLUME
              + " (" + CODED_LAYOUT + ")";
        });
        try (StandinCluster cluster = started[0]) {
          runOn(cluster.registry(), "demo", cluster);
        }
      }
    } finally {
      step("shut the buffer pool down", () -> {
        Bridge.shutdownBufferPool();
        return "done";
      });
    }
  }

  /** Works on the cluster at `registry`; with `standin` (the one started here) also coded. */
  private static void runOn(String registry, String volume, StandinCluster standin)
      throws Exception {
    long[] created = new long[1];
    step("create an adapter on " + registry, () -> {
      created[0] = JniAdapterBridge.createAdapter(new String[] {registry}, new String[0],
          S3_PROXY, false, null);
      if (created[0] == 0) {
        throw new DemoFailure("createAdapter gave no adapter");
      }
      return "client " + JniAdapterBridge.clientUuid(created[0]);
    });
    try {
      String directory = "/" + volume + "/java-demo-" + ProcessHandle.current().pid();
      ClientDemo demo = new ClientDemo(created[0]);
      demo.workWithFiles(directory);
      if (standin != null) {
        demo.repairACodedFile(standin, "/" + CODED_VOLUME + "/coded-demo");
      }
    } finally {
      step("release the adapter", () -> {
        if (!JniAdapterBridge.releaseAdapter(created[0])) {
          throw new DemoFailure("releaseAdapter did not stop the adapter");
        }
        return "stopped";
      });
    }
  }

  private void workWithFiles(String directory) throws Exception {
    step("mkdir " + directory, () -> status(JniAdapterBridge.mkdir(adapter, 0, CREDENTIALS,
        bytes(directory), 0755)));
    String[] names = {"large", "small", "empty"};
    int[] sizes = {1 << 20, 4 << 10, 0};
    byte[][] contents = new byte[names.length][];
    Random random = new Random(42);
    for (int i = 0; i < names.length; i++) {
      contents[i] = new byte[sizes[i]];
      random.nextBytes(contents[i]);
      String path = directory + "/" + names[i];
      byte[] data = contents[i];
      step("create and write " + path, () -> write(path, data));
    }
    for (int i = 0; i < names.length; i++) {
      String path = directory + "/" + names[i];
      byte[] data = contents[i];
      step("read back " + path, () -> readAndCompare(path, data));
    }
    step("list " + directory, () -> list(directory));
    String renamed = directory + "/large-renamed";
    step("rename large to large-renamed", () -> {
      status(JniAdapterBridge.rename(adapter, 0, CREDENTIALS, bytes(directory + "/large"),
          bytes(renamed)));
      return readAndCompare(renamed, contents[0]);
    });
    step("remove small", () -> status(JniAdapterBridge.unlink(adapter, 0, CREDENTIALS,
        bytes(directory + "/small"))));
    step("list " + directory, () -> list(directory));
  }

  /**
   * A coded file of four data and two parity stripes, one per device: written, read back with
   * a device down, then that device loses its data and the stripe it held is rebuilt from the
   * others; two other devices down, the file still reads back, so the rebuilt stripe carries
   * its part.
   */
  private void repairACodedFile(StandinCluster cluster, String path) throws Exception {
    // Byte i is i mod 251, as the stand-in's own check encodes it.
    byte[] data = new byte[CODED_BYTES];
    for (int i = 0; i < data.length; i++) {
      data[i] = (byte) (i % 251);
    }
    step("create and write " + path, () -> write(path, data));
    long id = fileId(path);
    step("take device 3 (stripe 2) down", () -> command(cluster, "down 3"));
    step("read back " + path + " with device 3 down", () -> readAndCompare(path, data));
    step("bring device 3 back and wipe it", () -> {
      command(cluster, "up 3");
      return command(cluster, "wipe 3") + ", stripe file gone";
    });
    step("rebuild stripe 2 of " + path, () -> {
      ByteBuffer result = ByteBuffer.allocateDirect(256);
      int size = JniAdapterBridge.open(adapter, 0, CREDENTIALS, bytes(path), O_RDWR, result,
          false, false, null, false);
      if (size <= 0) {
        throw new DemoFailure("open gave " + size);
      }
      long file = parse(result, JNI.OpenResponse.parser()).getFileHandle();
      try {
        JniAdapterBridge.rebuildStripes(adapter, 0, file, 0, new int[] {2});
      } finally {
        status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, file));
      }
      return "rebuilt";
    });
    step("compare the devices with an independent encode", () -> {
      String check = cluster.command("check " + CODED_VOLUME + " " + id);
      if (!check.equals("ok")) {
        throw new DemoFailure("the stripe files differ:" + check.substring("error".length()));
      }
      String stripes = cluster.command("stripes " + CODED_VOLUME + " " + id);
      return "every stripe file as encoded\n  " + stripes.substring(3).replaceAll(
          " (?=[0-9]+,[0-9]+ )", "\n  ");
    });
    step("read back " + path + " with devices 1 and 2 down", () -> {
      command(cluster, "down 1");
      command(cluster, "down 2");
      try {
        return readAndCompare(path, data);
      } finally {
        command(cluster, "up 1");
        command(cluster, "up 2");
      }
    });
  }

  /** Sends a command to the stand-in cluster; any answer but "ok" is a failure. */
  private static String command(StandinCluster cluster, String line) throws Exception {
    String answer = cluster.command(line);
    if (!answer.equals("ok")) {
      throw new DemoFailure(line + ": " + answer);
    }
    return answer;
  }

  /** The file's id, from its attributes. */
  private long fileId(String path) throws DemoFailure {
    ByteBuffer result = ByteBuffer.allocateDirect(4096);
    int size = JniAdapterBridge.getAttr(adapter, 0, CREDENTIALS, bytes(path), false, false,
        false, result);
    if (size <= 0) {
      throw new DemoFailure("getAttr of " + path + " gave " + size);
    }
    return parse(result, MRCLOWLEVEL.Stat.parser()).getFileId();
  }

  /** Creates the file, writes `data` and syncs it. */
  private String write(String path, byte[] data) throws DemoFailure {
    long file = JniAdapterBridge.create(adapter, 0, CREDENTIALS, bytes(path), 0644,
        O_RDWR | O_CREAT, data.length, null);
    if (file <= 0) {
      throw new DemoFailure("create gave " + file);
    }
    try {
      ByteBuffer buffer = ByteBuffer.allocateDirect(Math.max(data.length, 1));
      buffer.put(data);
      int written = JniAdapterBridge.nativeWrite(adapter, 0, file, 0, buffer, 0, data.length);
      if (written != data.length) {
        throw new DemoFailure("write gave " + written + " for " + data.length + " bytes");
      }
      status(JniAdapterBridge.fsync(adapter, 0, file, false));
    } finally {
      status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, file));
    }
    return data.length + " bytes written";
  }

  /** Opens the file anew, reads it to its end and compares it with `expected`. */
  private String readAndCompare(String path, byte[] expected) throws DemoFailure {
    ByteBuffer result = ByteBuffer.allocateDirect(256);
    int size = JniAdapterBridge.open(adapter, 0, CREDENTIALS, bytes(path), O_RDONLY, result,
        false, false, null, false);
    if (size <= 0) {
      throw new DemoFailure("open gave " + size);
    }
    long file = parse(result, JNI.OpenResponse.parser()).getFileHandle();
    byte[] read = new byte[expected.length];
    int total = 0;
    try {
      ByteBuffer buffer = ByteBuffer.allocateDirect(256 << 10);
      while (true) {
        buffer.clear();
        int got = JniAdapterBridge.read(adapter, 0, file, total, buffer.capacity(), buffer);
        if (got < 0) {
          throw new DemoFailure("read at " + total + " gave " + got);
        }
        if (got == 0) {
          break;
        }
        if (total + got > read.length) {
          throw new DemoFailure("the file holds more than the " + read.length + " bytes written");
        }
        buffer.get(read, total, got);
        total += got;
      }
    } finally {
      status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, file));
    }
    if (total != expected.length || !java.util.Arrays.equals(read, expected)) {
      throw new DemoFailure("read " + total + " bytes that differ from the " + expected.length
          + " written");
    }
    return total + " bytes, equal";
  }

  /** The directory's entries with their attributes, one per line. */
  private String list(String directory) throws DemoFailure {
    List<String> lines = new ArrayList<>();
    byte[] cursor = null;
    do {
      ByteBuffer result = ByteBuffer.allocateDirect(64 << 10);
      int size = JniAdapterBridge.readdir(adapter, 0, CREDENTIALS, bytes(directory), cursor, 100,
          4096, false, false, false, false, result);
      if (size < 0) {
        throw new DemoFailure("readdir gave " + size);
      }
      MRCLOWLEVEL.DirectoryEntries entries = parse(result, MRCLOWLEVEL.DirectoryEntries.parser());
      for (MRCLOWLEVEL.DirectoryEntry entry : entries.getEntriesList()) {
        MRCLOWLEVEL.PosixAttributes attributes = entry.getStbuf().getPosixAttrs();
        lines.add(String.format("  %-14s %7o %9d bytes  owner %s", entry.getName().toStringUtf8(),
            attributes.getMode(), attributes.getSize(), attributes.getOwner()));
      }
      cursor = entries.getIterationCursor().toByteArray();
    } while (cursor.length > 0);
    return lines.size() + " entries\n" + String.join("\n", lines);
  }

  /** Runs and prints one step with its time; a failure ends the demo. */
  private static void step(String name, Step body) throws Exception {
    long start = System.nanoTime();
    String outcome;
    try {
      outcome = body.run();
    } catch (Exception e) {
      System.out.printf("demo: %-50s FAILED (%s)%n", name, e);
      throw new DemoFailure(name + ": " + e.getMessage());
    }
    System.out.printf("demo: %-50s %8.1f ms  %s%n", name, (System.nanoTime() - start) / 1e6,
        outcome);
  }

  /** "0" for status 0; a negative errno is a failure. */
  private static String status(int status) throws DemoFailure {
    if (status != 0) {
      throw new DemoFailure("status " + status);
    }
    return "0";
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static <T> T parse(ByteBuffer buffer, Parser<T> parser) throws DemoFailure {
    try {
      ByteBuffer view = buffer.duplicate();
      view.position(0);
      return parser.parseFrom(view);
    } catch (InvalidProtocolBufferException e) {
      throw new DemoFailure("a result does not parse: " + e.getMessage());
    }
  }
}
