package com.kelvane.testing;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The stand-in cluster program (system property "kelvane.cluster") as a child process: a
 * registry, storage devices (ids 1 to DEVICES) and the named volumes on loopback. Fault
 * commands go to its standard input (see command). Closing it closes the program's standard
 * input, which ends it.
 */
public final class StandinCluster implements AutoCloseable {
  /** One announced volume. */
  public static final class Volume {
    public final String name;
    public final String uuid;
    public final String tenant; // null when none

    Volume(String name, String uuid, String tenant) {
      this.name = name;
      this.uuid = uuid;
      this.tenant = "-".equals(tenant) ? null : tenant;
    }
  }

  /** The program's storage devices when not told otherwise. */
  public static final int DEVICES = 3;

  private final Process process;
  private final BufferedReader output;
  private final Writer input;
  private final String registry;
  private final Map<String, Volume> volumes = new LinkedHashMap<>();

  /** Starts the program with volumes "name" or "name@tenant" and waits for its "ready". */
  public StandinCluster(String... volumeNames) throws IOException {
    this(List.of(), volumeNames);
  }

  /**
   * Starts the program with `options` of its command line ("--devices", "6", "--coded", ...)
   * and volumes "name" or "name@tenant", and waits for its "ready".
   */
  public StandinCluster(List<String> options, String... volumeNames) throws IOException {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("kelvane.cluster"));
    command.addAll(options);
    for (String volume : volumeNames) {
      command.add("--volume");
      command.add(volume);
    }
    process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    output = new BufferedReader(
        new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    input = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
    String registryAddress = null;
    String line;
    while ((line = output.readLine()) != null && !line.equals("ready")) {
      String[] words = line.split(" ");
      if (words[0].equals("registry") && words.length == 2) {
        registryAddress = words[1];
      } else if (words[0].equals("volume") && words.length == 4) {
        volumes.put(words[1], new Volume(words[1], words[2], words[3]));
      }
    }
    if (line == null || registryAddress == null) {
      close();
      throw new IOException("the stand-in cluster did not announce itself");
    }
    registry = registryAddress;
  }

  /** "127.0.0.1:port" of the registry. */
  public String registry() {
    return registry;
  }

  public Volume volume(String name) {
    return volumes.get(name);
  }

  /** The CPU time (user and system) the program has used so far, in seconds. */
  public double cpuSeconds() {
    return process.toHandle().info().totalCpuDuration().map(d -> d.toNanos() / 1e9).orElse(0.0);
  }

  /**
   * Sends one fault command and returns the program's answer, "ok" or "error <why>":
   * "down DEVICE" (the device closes every connection without answering), "up DEVICE",
   * "delay VOLUME MS" (the volume's metadata service answers every call MS ms late; 0 ends
   * it), "prefetch VOLUME REGEX INDEX" (the volume's effective configuration names that
   * file-name pattern), "opens VOLUME PATH" (answered "opens N": how often the metadata service
   * opened that file), "clear" (every fault off), "missing DEVICE" (the device answers every
   * call ENTITY_NOT_FOUND until "up DEVICE"), "lay VOLUME PATH BYTES" (answered "ok FILE_ID": a
   * file of BYTES bytes, byte i being i mod 251, laid with the volume's coded layout and
   * committed, as by another client), "stripes VOLUME FILE_ID".
   */
  public synchronized String command(String line) throws IOException {
    input.write(line + "\n");
    input.flush();
    String answer = output.readLine();
    if (answer == null) {
      throw new IOException("the stand-in cluster ended");
    }
    return answer;
  }

  @Override
  public void close() {
    try {
      process.getOutputStream().close();
      process.waitFor();
    } catch (IOException | InterruptedException e) {
      process.destroyForcibly();
    }
  }
}
