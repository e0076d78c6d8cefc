package com.kelvane.bridge;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;

import com.kelvane.testing.JournalProbe;
import com.kelvane.testing.NativeProbe;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.BeforeClass;
import org.junit.Test;

/** initializeLogging's handler, the journal view, the host facts and refused arguments. */
public class BridgeLoggingTest {
  private static final String SERVICE_UUID = "bridge-logging-" + ProcessHandle.current().pid();

  @BeforeClass
  public static void initialize() {
    NativeProbe.loadLibrary();
    Bridge.initializeLogging("Logging_Test", SERVICE_UUID, false, "", 6);
  }

  private static String run(String... command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(String.join(" ", command) + ": " + output, 0, process.waitFor());
    return output.trim();
  }

  @Test
  public void nullStringArgumentsThrow() {
    Runnable[] calls = {
        () -> Bridge.initializeLogging(null, "u", false, "", 6),
        () -> Bridge.initializeLogging("t", null, false, "", 6),
        () -> Bridge.initializeLogging("t", "u", false, null, 6),
        () -> Bridge.logToJournald(6, "", "", null),
        () -> Bridge.getJournalctlContent(null, true),
        () -> Bridge.internalStatvfs(null),
        () -> Bridge.getStatusPage(null),
        () -> Bridge.serializeMetricStreams(null),
    };
    for (int i = 0; i < calls.length; ++i) {
      try {
        calls[i].run();
        fail("call " + i + " did not throw");
      } catch (IllegalArgumentException expected) {
        assertTrue("call " + i + ": " + expected.getMessage(),
            expected.getMessage().endsWith(" is null"));
      }
    }
  }

  @Test
  public void hostFactsMatchTheSystemTools() throws Exception {
    String machineId = Bridge.getMachineUuid();
    Path machineIdFile = Paths.get("/etc/machine-id");
    String expectedId = Files.isReadable(machineIdFile)
        ? new String(Files.readAllBytes(machineIdFile), StandardCharsets.US_ASCII).trim()
        : "";
    if (!expectedId.matches("[0-9a-f]{32}")) expectedId = "";
    assertEquals(expectedId, machineId);

    assertEquals(Long.parseLong(run("getconf", "CLK_TCK")), Bridge.getKernelClockTickRate());
    assertEquals(System.getenv("INVOCATION_ID") != null, Bridge.isSystemdActive());

    String prettyName = "Linux";
    try (Stream<String> lines = Files.lines(Paths.get("/etc/os-release"))) {
      for (String line : (Iterable<String>) lines::iterator) {
        if (line.startsWith("PRETTY_NAME=")) {
          prettyName = line.substring("PRETTY_NAME=".length()).replaceAll("^\"|\"$", "");
        }
      }
    }
    assertEquals(prettyName, Bridge.getOsNameAndVersion());
  }

  private static long[] statvfsFields(byte[] record) {
    ByteBuffer buffer = ByteBuffer.wrap(record).order(ByteOrder.LITTLE_ENDIAN);
    long[] fields = new long[11];
    for (int i = 0; i < fields.length; ++i) fields[i] = buffer.getLong(8 * i);
    return fields;
  }

  @Test
  public void statvfsMatchesPython() throws Exception {
    String[] names = {"f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files",
        "f_ffree", "f_favail", "f_fsid", "f_flag", "f_namemax"};
    // Free counts move while other processes write: they only have to lie between two reads.
    boolean[] moving = {false, false, false, true, true, false, true, true, false, false, false};
    byte[] before = Bridge.internalStatvfs("/");
    String script = "import os\ns = os.statvfs('/')\n"
        + "print(' '.join(str(getattr(s, n)) for n in " + "['"
        + String.join("','", names) + "']))";
    String[] python = run("python3", "-c", script).split(" ");
    byte[] after = Bridge.internalStatvfs("/");
    assertNotNull(before);
    assertEquals(112, before.length);
    assertEquals(112, after.length);
    long[] first = statvfsFields(before);
    long[] second = statvfsFields(after);
    for (int i = 0; i < names.length; ++i) {
      long expected = Long.parseUnsignedLong(python[i]);
      if (moving[i]) {
        long slack = Math.max(1, first[2] / 100);
        assertTrue(names[i] + " " + expected + " vs " + first[i] + ".." + second[i],
            expected >= Math.min(first[i], second[i]) - slack
                && expected <= Math.max(first[i], second[i]) + slack);
      } else {
        assertEquals(names[i], expected, first[i]);
      }
    }

    String[] failing = {"/no/such/directory/anywhere", "/\u0000etc", ""};
    for (String path : failing) {
      assertNull(path, Bridge.internalStatvfs(path));
    }
  }

  @Test
  public void theJournalViewIsEscapedInsideThePageFrame() throws Exception {
    assumeTrue("the journal daemon takes no entries", JournalProbe.journalAcceptsEntries());
    String message = "<b>bold & \"quoted\"</b> " + System.nanoTime();
    Bridge.logToJournald(6, "", "", message);
    assertNotNull(JournalProbe.waitForRecord(JournalProbe.currentTid(), message));

    String html = Bridge.getJournalctlContent("1000", true);
    assertTrue(html, html.startsWith("<html><head><title>"));
    assertTrue(html, html.endsWith("</div></body></html>"));
    assertTrue(html, html.contains("<div class=\"journalctl\">"));
    assertFalse(html, html.contains(message));
    assertTrue(html, html.contains("&lt;b&gt;bold &amp; "));

    String text = Bridge.getJournalctlContent("1000", false);
    assertTrue(text, text.contains(message));
    assertFalse(text, text.contains("<html>"));

    // A view without entries gets no frame.
    String future = "since=" + (System.currentTimeMillis() + 86_400_000L) * 1000;
    assertEquals("", Bridge.getJournalctlContent(future, true));
    assertEquals("", Bridge.getJournalctlContent(future, false));
  }

  private static List<Path> dumpsIn(Path directory) throws IOException {
    List<Path> dumps = new ArrayList<>();
    if (!Files.isDirectory(directory)) return dumps;
    try (Stream<Path> files = Files.list(directory)) {
      files.filter(p -> p.toString().endsWith(".dmp")).forEach(dumps::add);
    }
    return dumps;
  }

  @Test
  public void anAbortAfterInitializationDumpsAndExitsWithStatusOne() throws Exception {
    // {crash reporting disabled, expected exit status, expects a dump}
    Object[][] cases = {
        {false, 1, true},
        // Without the handler the abort takes its default action (128 + SIGABRT).
        {true, 134, false},
    };
    for (Object[] c : cases) {
      Path home = Files.createTempDirectory("bridge-abort");
      List<String> command = new ArrayList<>();
      command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator
          + "java");
      command.add("-Dkelvane.library=" + System.getProperty("kelvane.library"));
      command.add("-XX:-CreateCoredumpOnCrash");
      command.add("-cp");
      command.add(System.getProperty("java.class.path"));
      command.add(BridgeAbortChild.class.getName());
      ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
      builder.environment().put("HOME", home.toString());
      builder.environment().put("TMPDIR", home.toString());
      if ((Boolean) c[0]) {
        builder.environment().put("KELVANE_DISABLE_BREAKPAD", "");
      } else {
        builder.environment().remove("KELVANE_DISABLE_BREAKPAD");
      }
      try {
        Process child = builder.start();
        String output =
            new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(output, (int) c[1], child.waitFor());
        List<Path> dumps = dumpsIn(home.resolve(".kelvane").resolve("minidumps"));
        if ((Boolean) c[2]) {
          assertTrue(output, output.contains("SIGABRT received, flushing log and dumping"));
          assertTrue(output, output.contains("Abnormal Termination"));
          assertEquals(output, 1, dumps.size());
          byte[] magic = new byte[4];
          System.arraycopy(Files.readAllBytes(dumps.get(0)), 0, magic, 0, 4);
          assertArrayEquals("MDMP".getBytes(StandardCharsets.US_ASCII), magic);
        } else {
          assertTrue(output + dumps, dumps.isEmpty());
          assertFalse(output, output.contains("Abnormal Termination"));
        }
      } finally {
        removeTree(home);
      }
    }
  }

  private static void removeTree(Path root) throws IOException {
    try (Stream<Path> paths = Files.walk(root)) {
      paths.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }
  }
}
