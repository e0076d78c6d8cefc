package com.kelvane.demo;

import com.google.protobuf.InvalidProtocolBufferException;
import com.kelvane.bridge.Bridge;
import com.kelvane.client.JniAdapterBridge;
import com.kelvane.proto.JNI;
import com.kelvane.proto.RPC;
import com.kelvane.testing.StandinCluster;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.Duration;
import java.util.Arrays;
import java.util.Comparator;

/**
 * The speed a new user sees from Java, with the demo's classes on the stand-in cluster program:
 * one 256 MiB file written in 1 MiB writes (then fsync and close) and read back through a new
 * handle, and 2,000 files of 4 KiB each created, written and closed, then opened, read and
 * closed; next to the same work with java.nio on /dev/shm in this JVM. Each round removes its
 * files; after ROUNDS rounds (default 3) it prints the medians, the ratio to /dev/shm and the
 * share of the CPU time that the stand-in cluster's process used while the library worked.
 * Any failed call ends it with status 1.
 *
 *   ThroughputTrial [ROUNDS]
 */
public final class ThroughputTrial {
  private static final int S3_PROXY = 24;
  private static final int O_RDONLY = 0;
  private static final int O_RDWR = 2;
  private static final int O_CREAT = 0x40;
  private static final int O_EXCL = 0x80;
  private static final int MIB = 1 << 20;
  private static final int BIG_MIB = 256;
  private static final int SMALL_FILES = 2000;
  private static final int SMALL_SIZE = 4096;
  private static final byte[] CREDENTIALS = RPC.UserCredentials.newBuilder()
      .setUsername("trial").addGroups("trial").build().toByteArray();

  /** A failed call. */
  private static final class TrialFailure extends Exception {
    TrialFailure(String message) {
      super(message);
    }
  }

  /** The seconds of the five timed parts of one round. */
  private static final class Round {
    double bigWrite;
    double bigRead;
    double smallWrite;
    double smallRead;
  }

  private final long adapter;
  private final String directory;
  private final ByteBuffer chunk = ByteBuffer.allocateDirect(MIB);
  private final ByteBuffer small = ByteBuffer.allocateDirect(SMALL_SIZE);
  private final ByteBuffer answer = ByteBuffer.allocateDirect(256);

  private ThroughputTrial(long adapter, String directory) {
    this.adapter = adapter;
    this.directory = directory;
    for (int i = 0; i < MIB; i++) {
      chunk.put(i, (byte) (i % 251));
    }
    for (int i = 0; i < SMALL_SIZE; i++) {
      small.put(i, (byte) (i % 13));
    }
  }

  public static void main(String[] args) {
    try {
      run(args.length > 0 ? Integer.parseInt(args[0]) : 3);
      System.exit(0);
    } catch (Exception e) {
      System.out.println("trial: FAILED: " + e.getMessage());
      System.exit(1);
    }
  }

  private static void run(int rounds) throws Exception {
    String library = System.getProperty("kelvane.library");
    if (library == null || System.getProperty("kelvane.cluster") == null) {
      throw new TrialFailure("set kelvane.library and kelvane.cluster");
    }
    System.load(library);
    Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
    Round[] ours = new Round[rounds];
    Round[] local = new Round[rounds];
    double standinCpu = 0;
    double processCpu = 0;
    Path shm = Files.createTempDirectory(Path.of("/dev/shm"), "kelvane-trial-");
    try (StandinCluster cluster = new StandinCluster("trial")) {
      long adapter = JniAdapterBridge.createAdapter(new String[] {cluster.registry()},
          new String[0], S3_PROXY, false, null);
      if (adapter == 0) {
        throw new TrialFailure("createAdapter gave no adapter");
      }
      try {
        String directory = "/trial/trial-" + ProcessHandle.current().pid();
        status(JniAdapterBridge.mkdir(adapter, 0, CREDENTIALS, bytes(directory), 0755));
        ThroughputTrial trial = new ThroughputTrial(adapter, directory);
        for (int r = 0; r < rounds; r++) {
          double clusterBefore = cluster.cpuSeconds();
          double selfBefore = cpuSeconds(ProcessHandle.current());
          ours[r] = trial.roundOnCluster(r);
          standinCpu += cluster.cpuSeconds() - clusterBefore;
          processCpu += cpuSeconds(ProcessHandle.current()) - selfBefore;
          local[r] = trial.roundOnShm(shm.resolve("round-" + r));
        }
      } finally {
        JniAdapterBridge.releaseAdapter(adapter);
      }
    } finally {
      Bridge.shutdownBufferPool();
      try (var paths = Files.walk(shm)) {
        paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
      }
    }
    report("256 MiB written (1 MiB writes, fsync, close)", BIG_MIB, "MiB/s", ours, local,
        round -> round.bigWrite);
    report("256 MiB read (1 MiB reads)", BIG_MIB, "MiB/s", ours, local, round -> round.bigRead);
    report("2,000 files of 4 KiB created, written, closed", SMALL_FILES, "files/s", ours, local,
        round -> round.smallWrite);
    report("2,000 files of 4 KiB opened, read, closed", SMALL_FILES, "files/s", ours, local,
        round -> round.smallRead);
    System.out.printf("trial: the stand-in cluster used %.0f%% of the CPU time of the library's"
        + " rounds (its process %.1f s, this JVM %.1f s)%n",
        100 * standinCpu / (standinCpu + processCpu), standinCpu, processCpu);
  }

  /** One round through the library; its files are removed afterwards (untimed). */
  private Round roundOnCluster(int r) throws TrialFailure {
    Round round = new Round();
    String big = directory + "/big-" + r;
    long start = System.nanoTime();
    long file = create(big);
    for (int i = 0; i < BIG_MIB; i++) {
      expect(JniAdapterBridge.nativeWrite(adapter, 0, file, (long) i * MIB, chunk, 0, MIB), MIB,
          "write");
    }
    status(JniAdapterBridge.fsync(adapter, 0, file, false));
    status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, file));
    round.bigWrite = seconds(start);

    start = System.nanoTime();
    file = open(big);
    ByteBuffer into = ByteBuffer.allocateDirect(MIB);
    for (int i = 0; i < BIG_MIB; i++) {
      expect(JniAdapterBridge.read(adapter, 0, file, (long) i * MIB, MIB, into), MIB, "read");
    }
    status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, file));
    round.bigRead = seconds(start);
    if (!into.equals(chunk)) {
      throw new TrialFailure("the big file read back other bytes");
    }

    String prefix = directory + "/small-" + r + "-";
    start = System.nanoTime();
    for (int i = 0; i < SMALL_FILES; i++) {
      long handle = create(prefix + i);
      expect(JniAdapterBridge.nativeWrite(adapter, 0, handle, 0, small, 0, SMALL_SIZE),
          SMALL_SIZE, "write");
      status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, handle));
    }
    round.smallWrite = seconds(start);

    ByteBuffer back = ByteBuffer.allocateDirect(SMALL_SIZE);
    start = System.nanoTime();
    for (int i = 0; i < SMALL_FILES; i++) {
      long handle = open(prefix + i);
      expect(JniAdapterBridge.read(adapter, 0, handle, 0, SMALL_SIZE, back), SMALL_SIZE, "read");
      status(JniAdapterBridge.close(adapter, 0, CREDENTIALS, handle));
    }
    round.smallRead = seconds(start);
    if (!back.equals(small)) {
      throw new TrialFailure("a small file read back other bytes");
    }

    status(JniAdapterBridge.unlink(adapter, 0, CREDENTIALS, bytes(big)));
    for (int i = 0; i < SMALL_FILES; i++) {
      status(JniAdapterBridge.unlink(adapter, 0, CREDENTIALS, bytes(prefix + i)));
    }
    return round;
  }

  /** The same round with java.nio on /dev/shm. */
  private Round roundOnShm(Path directory) throws IOException {
    Files.createDirectory(directory);
    Round round = new Round();
    Path big = directory.resolve("big");
    long start = System.nanoTime();
    try (FileChannel channel = FileChannel.open(big, StandardOpenOption.CREATE_NEW,
             StandardOpenOption.WRITE)) {
      for (int i = 0; i < BIG_MIB; i++) {
        channel.write(chunk.duplicate().clear(), (long) i * MIB);
      }
      channel.force(true);
    }
    round.bigWrite = seconds(start);
    start = System.nanoTime();
    ByteBuffer into = ByteBuffer.allocateDirect(MIB);
    try (FileChannel channel = FileChannel.open(big, StandardOpenOption.READ)) {
      for (int i = 0; i < BIG_MIB; i++) {
        into.clear();
        channel.read(into, (long) i * MIB);
      }
    }
    round.bigRead = seconds(start);
    start = System.nanoTime();
    for (int i = 0; i < SMALL_FILES; i++) {
      try (FileChannel channel = FileChannel.open(directory.resolve("small-" + i),
               StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
        channel.write(small.duplicate().clear());
      }
    }
    round.smallWrite = seconds(start);
    ByteBuffer back = ByteBuffer.allocateDirect(SMALL_SIZE);
    start = System.nanoTime();
    for (int i = 0; i < SMALL_FILES; i++) {
      try (FileChannel channel = FileChannel.open(directory.resolve("small-" + i),
               StandardOpenOption.READ)) {
        back.clear();
        channel.read(back);
      }
    }
    round.smallRead = seconds(start);
    return round;
  }

  private interface Part {
    double of(Round round);
  }

  private static void report(String what, int units, String unit, Round[] ours, Round[] local,
      Part part) {
    double mine = median(ours, part);
    double theirs = median(local, part);
    System.out.printf("trial: %-48s %9.0f %s   /dev/shm %9.0f %s   %5.1fx slower%n", what,
        units / mine, unit, units / theirs, unit, mine / theirs);
  }

  private static double median(Round[] rounds, Part part) {
    double[] values = Arrays.stream(rounds).mapToDouble(part::of).sorted().toArray();
    return values[values.length / 2];
  }

  private long create(String path) throws TrialFailure {
    long file = JniAdapterBridge.create(adapter, 0, CREDENTIALS, bytes(path), 0644,
        O_RDWR | O_CREAT | O_EXCL, 0, null);
    if (file <= 0) {
      throw new TrialFailure("create " + path + " gave " + file);
    }
    return file;
  }

  private long open(String path) throws TrialFailure {
    answer.clear();
    int size = JniAdapterBridge.open(adapter, 0, CREDENTIALS, bytes(path), O_RDONLY, answer,
        false, false, null, false);
    if (size < 0) {
      throw new TrialFailure("open " + path + " gave " + size);
    }
    try {
      ByteBuffer view = answer.duplicate();
      view.position(0).limit(size);
      return JNI.OpenResponse.parseFrom(view).getFileHandle();
    } catch (InvalidProtocolBufferException e) {
      throw new TrialFailure("the open answer does not parse: " + e.getMessage());
    }
  }

  private static void expect(int result, int expected, String call) throws TrialFailure {
    if (result != expected) {
      throw new TrialFailure(call + " gave " + result + " for " + expected + " bytes");
    }
  }

  private static void status(int status) throws TrialFailure {
    if (status != 0) {
      throw new TrialFailure("status " + status);
    }
  }

  private static double seconds(long startNs) {
    return (System.nanoTime() - startNs) / 1e9;
  }

  static double cpuSeconds(ProcessHandle process) {
    return process.info().totalCpuDuration().orElse(Duration.ZERO).toNanos() / 1e9;
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }
}
