package com.kelvane.client;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.kelvane.testing.StandinCluster;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.Test;

/**
 * A Java service whose native code aborts: the bridge's SIGABRT handler reports, dumps through
 * the global adapter's crash handler and ends the JVM with status 1. The dump is read back by
 * outside tools: lldb opens it, python3 cuts the sections after it, jq reads their JSON.
 */
public class AdapterAbortDumpTest {
  /** Cuts the sections of the text block after a dump into files named after them. */
  private static final String CUT_SECTIONS = String.join("\n",
      "import os, sys",
      "data = open(sys.argv[1], 'rb').read()",
      "start = data.find(b'\\n=============== KELVANE_SPECIFIC_SECTION ===============\\n')",
      "assert start >= 0, 'no block'",
      "lines = data[start + 1:].split(b'\\n')[1:]",
      "head, end = b'=============== KELVANE_SECTION: ', b'=============== KELVANE_SECTION_END ==============='",
      "name, body = None, []",
      "for line in lines:",
      "    if name is None:",
      "        if line == b'': continue",
      "        assert line.startswith(head) and line.endswith(b' ==============='), line[:80]",
      "        name = line[len(head):-16].decode()",
      "    elif line == end:",
      "        open(os.path.join(sys.argv[2], name), 'wb').write(b'\\n'.join(body))",
      "        print(name)",
      "        name, body = None, []",
      "    else:",
      "        body.append(line)",
      "assert name is None, 'unterminated section'");

  /** Runs a command; its standard output and error. Fails when it does not end in 2 minutes. */
  private static String run(List<String> command) throws Exception {
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    byte[] output = process.getInputStream().readAllBytes();
    assertTrue(process.waitFor(120, TimeUnit.SECONDS));
    return new String(output, StandardCharsets.UTF_8);
  }

  private static String jq(String filter, Path json) throws Exception {
    return run(List.of("jq", "-e", "-r", filter, json.toString())).trim();
  }

  private static void deleteTree(Path root) throws IOException {
    try (Stream<Path> paths = Files.walk(root)) {
      paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }
  }

  @Test
  public void abortingServiceLeavesOneDumpWithItsSections() throws Exception {
    Path scratch = Files.createTempDirectory("kelvane-abort");
    try (StandinCluster cluster = new StandinCluster("data")) {
      Path dumps = scratch.resolve("dumps");
      List<String> command = new ArrayList<>();
      command.add(System.getProperty("java.home") + File.separator + "bin" + File.separator
          + "java");
      command.add("-Dkelvane.library=" + System.getProperty("kelvane.library"));
      command.add("-cp");
      command.add(System.getProperty("java.class.path"));
      command.add(AdapterAbortChild.class.getName());
      command.add(cluster.registry());
      command.add(dumps.toString());
      // A secret option on the command line: pages and the dump show it masked.
      command.add("--store-password=hunter2");
      ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
      builder.environment().remove("KELVANE_DISABLE_BREAKPAD");
      builder.environment().put("HOME", scratch.toString());
      // Java options often carry secrets; the dump must not.
      builder.environment().put("_JAVA_OPTIONS", "-Dstore.password=hunter2");
      Process child = builder.start();
      String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      assertTrue(child.waitFor(120, TimeUnit.SECONDS));
      assertEquals(output, 1, child.exitValue());
      String uuid = null;
      for (String line : output.split("\n")) {
        if (line.startsWith("uuid ")) uuid = line.substring(5);
      }
      assertNotNull(output, uuid);

      List<Path> files;
      try (Stream<Path> listing = Files.list(dumps)) {
        files = listing.filter(p -> p.toString().endsWith(".dmp")).toList();
      }
      assertEquals(output, 1, files.size());
      Path dump = files.get(0);
      byte[] bytes = Files.readAllBytes(dump);
      assertFalse(new String(bytes, StandardCharsets.ISO_8859_1).contains("hunter2"));

      String lldb = run(List.of("lldb", "--no-lldbinit", "--batch", "--core", dump.toString(),
          "-o", "bt all"));
      assertTrue(lldb, lldb.contains("NativeProbe_abortProcess"));

      Path sections = Files.createDirectory(scratch.resolve("sections"));
      String cut = run(List.of("python3", "-c", CUT_SECTIONS, dump.toString(),
          sections.toString()));
      assertTrue(cut, cut.contains("basic_information.json\nlog.json\n"));
      assertTrue(cut, cut.endsWith("jemalloc.txt\nnfs.html\n"));

      Path basic = sections.resolve("basic_information.json");
      assertEquals(uuid, jq(".[\"client-uuid\"]", basic));
      assertEquals("S3_PROXY", jq(".[\"mount-point\"]", basic));
      assertEquals("-Dstore.password=<redacted>", jq(".env._JAVA_OPTIONS", basic));

      String log = Files.readString(sections.resolve("log.json"));
      assertTrue(log, log.contains("SIGABRT received, flushing log and dumping minidump "));
      assertTrue(log, log.contains("Abnormal Termination "));
      // The pages of "/oft" and "/rpc" as the client's status server renders them.
      String oft = Files.readString(sections.resolve("oft.html"));
      assertTrue(oft, oft.contains("<title>Open File Table"));
      String rpc = Files.readString(sections.resolve("rpc_statuspage.html"));
      assertTrue(rpc, rpc.contains("<title>RPCs"));
    } finally {
      deleteTree(scratch);
    }
  }
}
