package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import com.kelvane.testing.StandinCluster;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.Test;

/**
 * A Java service that never sets logging up gets the client's log into the journal while it
 * runs: the lines are there after the JVM was killed with SIGKILL, which runs no exit handler.
 */
public class AdapterJournalTest {
  /** The journal's messages of one process, waited for until `wanted` shows up (or 60 s). */
  private static boolean journalShows(long pid, String wanted) throws Exception {
    Process follow = new ProcessBuilder("journalctl", "--no-pager", "-o", "cat", "--follow",
        "--lines=all", "_PID=" + pid).redirectError(ProcessBuilder.Redirect.DISCARD).start();
    // The reader below blocks on the journal; the watchdog ends it when nothing comes.
    Thread watchdog = new Thread(() -> {
      try {
        if (!follow.waitFor(60, TimeUnit.SECONDS)) follow.destroyForcibly();
      } catch (InterruptedException e) {
        follow.destroyForcibly();
      }
    });
    watchdog.start();
    try (BufferedReader lines = new BufferedReader(
             new InputStreamReader(follow.getInputStream(), StandardCharsets.UTF_8))) {
      String line;
      while ((line = lines.readLine()) != null) {
        if (line.contains(wanted)) return true;
      }
      return false;
    } finally {
      follow.destroyForcibly();
      watchdog.join();
    }
  }

  /** True when the journal daemon takes entries (a host without one skips the test). */
  private static boolean journalAcceptsEntries() throws Exception {
    Process probe = new ProcessBuilder("systemd-cat", "-t", "kelvane-journal-probe", "true")
                        .redirectErrorStream(true)
                        .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                        .start();
    return probe.waitFor() == 0;
  }

  @Test
  public void linesReachTheJournalBeforeTheJvmIsKilled() throws Exception {
    assumeTrue("the journal daemon takes no entries", journalAcceptsEntries());
    try (StandinCluster cluster = new StandinCluster("data")) {
      List<String> command = new ArrayList<>();
      command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator
          + "java");
      command.add("-Dkelvane.library=" + System.getProperty("kelvane.library"));
      command.add("-cp");
      command.add(System.getProperty("java.class.path"));
      command.add(AdapterLogChild.class.getName());
      command.add(cluster.registry());
      Process child =
          new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
      try (BufferedReader output = new BufferedReader(
               new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8))) {
        String line;
        do {
          line = output.readLine();
        } while (line != null && !line.equals("ready") && !line.equals("failed"));
        assertEquals("ready", line);
        long pid = child.pid();
        // SIGKILL: no exit handler of the JVM or of the library runs.
        child.destroyForcibly();
        child.waitFor();
        assertTrue(journalShows(pid, "Kelvane Client running for adapter 1"));
      } finally {
        child.destroyForcibly();
      }
    }
  }
}
