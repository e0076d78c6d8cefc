package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kelvane.testing.NativeProbe;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * setupStatusServer and getStatusPage on the process-wide registry. One test: the registry
 * before setupStatusServer can be seen only once per JVM.
 */
public class BridgeStatusTest {
  private static final String[] PROCESS_PAGES = {"/rpc", "/metrics", "/prometheus",
      "/connections", "/resolver", "/pools", "/timer", "/log", "/oft", "/buffers",
      "/pattern_detector_config"};
  private static final Pattern LINK = Pattern.compile("href=\"(/[^\"]*)\"");

  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  private static Set<String> linksOf(String page) {
    Set<String> links = new TreeSet<>();
    Matcher m = LINK.matcher(page);
    while (m.find()) links.add(m.group(1));
    return links;
  }

  private static void assertServed(String uri) {
    String page = Bridge.getStatusPage(uri);
    assertFalse(uri + ": " + page, page.isEmpty() || page.endsWith(" not found"));
    // Some pages are text or JSON; these are whole HTML documents.
    if (uri.equals("/rpc") || uri.equals("/log") || uri.equals("/buffers")) {
      assertTrue(uri + ": " + page, page.startsWith("<html><head><title>"));
    }
  }

  @Test
  public void setupFillsTheRegistryOnceAndLandingPagesListIt() {
    // Nothing is registered yet in this JVM.
    assertEquals("No pages registered", Bridge.getStatusPage("/rpc"));
    assertEquals("No pages registered", Bridge.getStatusPage("/"));
    // Without the buffer pool the RPC page cannot be made: refused, nothing registered.
    try {
      Bridge.setupStatusServer();
      fail("setupStatusServer without a buffer pool");
    } catch (IllegalStateException expected) {
      assertTrue(expected.getMessage(), expected.getMessage().contains("initializeBufferPool"));
    }
    assertEquals("No pages registered", Bridge.getStatusPage("/rpc"));

    Bridge.initializeBufferPool(false, "", 0, 0, "disabled", false);
    Bridge.setupStatusServer();
    for (String uri : PROCESS_PAGES) assertServed(uri);
    assertEquals("/rpcx not found", Bridge.getStatusPage("/rpcx"));
    assertEquals("/&lt;b&gt; not found", Bridge.getStatusPage("/<b>/x"));

    Set<String> visible = linksOf(Bridge.getStatusPage("/"));
    Set<String> all = linksOf(Bridge.getStatusPage("/internal"));
    for (String uri : PROCESS_PAGES) assertTrue(uri + " " + all, all.contains(uri));
    assertTrue(visible + " " + all, all.containsAll(visible));
    for (String uri : new String[] {"/metrics", "/log", "/buffers"}) {
      assertTrue(uri + " " + visible, visible.contains(uri));
    }
    // Hidden pages (the RPC page is one) are listed on "/internal" only.
    assertFalse(visible.toString(), visible.contains("/rpc"));
    assertEquals(all, linksOf(NativeProbe.statusMenu()));

    // Again: the same pages, still served, nothing fatal.
    Bridge.setupStatusServer();
    assertEquals(all, linksOf(Bridge.getStatusPage("/internal")));
    assertEquals(visible, linksOf(Bridge.getStatusPage("/")));
    assertServed("/rpc");
    assertTrue(Bridge.getStatusPage("//json").startsWith("{\"status_page_paths\":["));
  }
}
