package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.kelvane.proto.Metrics;
import com.kelvane.testing.NativeProbe;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

/** serializeMetricDescriptions and serializeMetricStreams, read back with protoc too. */
public class BridgeMetricsTest {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private static List<String> describedNames() throws Exception {
    List<String> names = new ArrayList<>();
    for (Metrics.MetricDescription d :
        Metrics.MetricDescriptionList.parseFrom(Bridge.serializeMetricDescriptions())
            .getDescriptionList()) {
      names.add(d.getName());
    }
    return names;
  }

  private static List<String> streamNames(String[] wanted) throws Exception {
    List<String> names = new ArrayList<>();
    for (Metrics.MetricStream s :
        Metrics.MetricStreamList.parseFrom(Bridge.serializeMetricStreams(wanted))
            .getStreamList()) {
      names.add(s.getName());
    }
    return names;
  }

  /** protoc's text of the bytes as `type`. */
  private static String protocDecode(String type, byte[] bytes) throws Exception {
    String protoDir = System.getenv("KELVANE_PROTO_DIR");
    Process protoc = new ProcessBuilder("protoc", "--decode=" + type, "-I", protoDir,
        "base/Metrics.proto").redirectError(ProcessBuilder.Redirect.INHERIT).start();
    protoc.getOutputStream().write(bytes);
    protoc.getOutputStream().close();
    String text = new String(protoc.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(0, protoc.waitFor());
    return text;
  }

  private static int count(String text, String piece) {
    int n = 0;
    for (int at = text.indexOf(piece); at >= 0; at = text.indexOf(piece, at + 1)) ++n;
    return n;
  }

  @Test
  public void descriptionsAreInAscendingNameOrder() throws Exception {
    List<String> names = describedNames();
    assertTrue(names.toString(), names.size() > 1);
    for (int i = 1; i < names.size(); ++i) {
      assertTrue(names.get(i - 1) + " before " + names.get(i),
          names.get(i - 1).compareTo(names.get(i)) < 0);
    }
    String text = protocDecode("kelvane.metrics.MetricDescriptionList",
        Bridge.serializeMetricDescriptions());
    assertEquals(text, names.size(), count(text, "description {"));
    assertTrue(text, text.contains("name: \"" + names.get(0) + "\""));
  }

  @Test
  public void streamsFollowTheFilter() throws Exception {
    List<String> all = describedNames();
    String first = all.get(0);
    String last = all.get(all.size() - 1);
    // {filter, expected stream names}
    Object[][] cases = {
        {new String[0], all},
        {new String[] {null, null}, all},
        {new String[] {first}, List.of(first)},
        {new String[] {last, null, "/no/such/metric", first}, List.of(first, last)},
        {new String[] {"/no/such/metric"}, List.of()},
    };
    for (Object[] c : cases) {
      assertEquals(String.join(",", (String[]) c[0]), c[1], streamNames((String[]) c[0]));
    }
    String text = protocDecode("kelvane.metrics.MetricStreamList",
        Bridge.serializeMetricStreams(new String[] {first}));
    assertEquals(text, 1, count(text, "stream {"));
    assertTrue(text, text.contains("name: \"" + first + "\""));
  }
}
