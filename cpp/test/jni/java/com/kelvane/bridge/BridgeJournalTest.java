package com.kelvane.bridge;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import com.kelvane.testing.JournalProbe;
import com.kelvane.testing.NativeProbe;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * logToJournald's records in the real journal, before and after initializeLogging. One test:
 * the fields before the first initializeLogging can be seen only once per JVM.
 */
public class BridgeJournalTest {
  @BeforeClass
  public static void load() {
    NativeProbe.loadLibrary();
  }

  @Test
  public void recordsCarryTheServiceFieldsOfTheirTime() throws Exception {
    assumeTrue("the journal daemon takes no entries", JournalProbe.journalAcceptsEntries());
    long tid = JournalProbe.currentTid();
    // {service type, service UUID (null: before initializeLogging), message, priority,
    //  expected type field, expected UUID field, expected identifier}
    Object[][] cases = {
        {null, null, "x%sy", 6, "java", "not-available", "kelvane-service"},
        {"S3_Proxy", "Ab-1", "after %n%s%%", 3, "s3_proxy", "Ab-1", "kelvane-s3_proxy"},
        {"Odd%sTYPE", "u%d-%n", "line one\nline two %x", 4, "odd%stype", "u%d-%n",
            "kelvane-odd%stype"},
    };
    for (Object[] c : cases) {
      if (c[0] != null) {
        Bridge.initializeLogging((String) c[0], (String) c[1], false, "", 6);
      }
      String message = (String) c[2];
      // The two middle strings are not written; null is fine for them.
      Bridge.logToJournald((Integer) c[3], null, "ignored", message);
      Map<String, String> record = JournalProbe.waitForRecord(tid, message);
      assertNotNull(message + ": no journal record", record);
      String what = message + ": " + record;
      assertEquals(what, String.valueOf(c[3]), record.get("PRIORITY"));
      assertEquals(what, c[4], record.get("KELVANE_SERVICE_TYPE"));
      assertEquals(what, c[5], record.get("KELVANE_SERVICE_UUID"));
      assertEquals(what, c[6], record.get("SYSLOG_IDENTIFIER"));
      assertEquals(what, "kelvane", record.get("SOFTWARE"));
      assertEquals(what, String.valueOf(tid), record.get("TID"));
      String shortVersion = record.get("KELVANE_SHORT_VERSION");
      assertTrue(what, shortVersion != null && !shortVersion.isEmpty());
      assertTrue(what, record.get("KELVANE_VERSION").startsWith(shortVersion + " ("));
      // Exactly our nine fields; the journal's own start with '_'.
      Set<String> ours = new TreeSet<>();
      for (String key : record.keySet()) {
        if (!key.startsWith("_")) ours.add(key);
      }
      assertEquals(what, new TreeSet<>(List.of("MESSAGE", "PRIORITY", "KELVANE_SERVICE_TYPE",
          "KELVANE_SERVICE_UUID", "SYSLOG_IDENTIFIER", "KELVANE_VERSION",
          "KELVANE_SHORT_VERSION", "SOFTWARE", "TID")), ours);
    }
  }
}
