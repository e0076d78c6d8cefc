package com.kelvane.testing;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Reads records of this process back from the system journal. */
public final class JournalProbe {
  private JournalProbe() {}

  private static final Pattern FIELD =
      Pattern.compile("\"([A-Za-z0-9_]+)\":\"((?:[^\"\\\\]|\\\\.)*)\"");

  /** True when the journal daemon takes entries (a host without one skips its tests). */
  public static boolean journalAcceptsEntries() throws Exception {
    Process probe = new ProcessBuilder("systemd-cat", "-t", "kelvane-journal-probe", "true")
                        .redirectErrorStream(true)
                        .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                        .start();
    return probe.waitFor() == 0;
  }

  /** The kernel thread id of the calling Java thread. */
  public static long currentTid() throws Exception {
    return Long.parseLong(
        Files.readSymbolicLink(Paths.get("/proc/thread-self")).getFileName().toString());
  }

  /**
   * The string fields of the first record of this process with thread id `tid` whose MESSAGE
   * is `message`, waited for until it shows up; null when the journal shows none in 60 s.
   */
  public static Map<String, String> waitForRecord(long tid, String message) throws Exception {
    Process follow = new ProcessBuilder("journalctl", "--no-pager", "-o", "json", "--follow",
        "--lines=all", "_PID=" + ProcessHandle.current().pid(), "TID=" + tid)
                         .redirectError(ProcessBuilder.Redirect.DISCARD)
                         .start();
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
        Map<String, String> fields = parseFields(line);
        if (message.equals(fields.get("MESSAGE"))) return fields;
      }
      return null;
    } finally {
      follow.destroyForcibly();
      watchdog.join();
    }
  }

  private static Map<String, String> parseFields(String json) {
    Map<String, String> fields = new HashMap<>();
    Matcher m = FIELD.matcher(json);
    while (m.find()) {
      fields.put(m.group(1), unescape(m.group(2)));
    }
    return fields;
  }

  private static String unescape(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); ++i) {
      char c = text.charAt(i);
      if (c != '\\' || i + 1 == text.length()) {
        out.append(c);
        continue;
      }
      char next = text.charAt(++i);
      switch (next) {
        case 'n': out.append('\n'); break;
        case 't': out.append('\t'); break;
        case 'u':
          out.append((char) Integer.parseInt(text.substring(i + 1, i + 5), 16));
          i += 4;
          break;
        default: out.append(next);
      }
    }
    return out.toString();
  }
}
