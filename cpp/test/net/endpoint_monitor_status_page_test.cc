/*
 * Checks the HTML and JSON output of the connections page against monitors that the tests fill by
 * hand. Each test builds monitors on one shared service, puts endpoints, sockets and statistics
 * into them through AddEndpoint, then renders the page and searches the text for exact fragments.
 * The page is never told which monitors to show: it takes those alive at the time of the call, so
 * a monitor left over from elsewhere would change the output. The layout has 25 columns, and the
 * colspans expected in the various rows have to add up to that number.
 */
#include "net/endpoint_monitor_status_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/string_util.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor.h"

namespace kelvane::rpc {
namespace endpoint_monitor_status_page_test {

// One hour, used for both intervals, so that no pass of the monitor's own timer changes the state
// between set-up and rendering.
constexpr int64_t kNeverMs = 3600 * 1000;
// Without endpoints the page has no header row either, whether there is no monitor at all or only
// empty ones.
constexpr const char* kEmptyTable = "<table class=\"mainTable\"></table>";

// Fills the subscriber's place and nothing more: it ignores notifications and has no port to
// report, because the tests register sockets directly on the endpoint.
class Subscriber : public EndpointSubscriber {
 public:
  void OnEndpointStateChanged(bool, bool) override {}
  std::expected<uint16_t, std::string> GetLocalPort() override {
    return std::unexpected<std::string>("No socket");
  }
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moving on by one character, not by the length of `part`, also counts overlapping matches: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One service and one subscriber serve all monitors of a test. As fixture members they outlive the
// monitors, which are locals of the test bodies.
class EndpointMonitorStatusPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<EndpointMonitor> NewMonitor() {
    return std::make_unique<EndpointMonitor>(service_, kNeverMs, kNeverMs);
  }
  // An endpoint of `monitor` with one registered socket on `local_port`, whose statistics
  // are `data` (local port set to match).
  std::shared_ptr<MonitoredEndpoint> AddEndpoint(EndpointMonitor* monitor, const std::string& host,
                                                 uint16_t port, int local_port,
                                                 NetlinkTargetData data = {},
                                                 ChannelSecurityInformation security = {},
                                                 const std::string& target = "target") {
    // All endpoints use the same subscriber under the same key. The fixture holds it for the whole
    // test, so the endpoints don't lose their subscriber.
    auto endpoint = monitor->GetAndSubscribe(host, port, subscriber_.get(), subscriber_);
    // A negative port stands for an endpoint without sockets; `data`, `security` and `target` are
    // then ignored.
    if (local_port >= 0) {
      // The socket has to be registered before the statistics come in, because an endpoint keeps
      // statistics only for local ports it already knows.
      endpoint->AddConnectionInformation(subscriber_.get(), local_port, target, security);
      data.local_port = static_cast<uint16_t>(local_port);
      monitor->NetlinkCallback({host, port}, data);
    }
    return endpoint;
  }
  // The page's body. Its refresh from the kernel keeps the injected statistics: no real
  // socket goes to these endpoints.
  std::string Html() { return GetEndpointMonitorStatusPage()->GenerateStatusPage(""); }

  std::shared_ptr<AsioService> service_ = std::make_shared<AsioService>(nullptr, 1);
  std::shared_ptr<Subscriber> subscriber_ = std::make_shared<Subscriber>();
};

TEST_F(EndpointMonitorStatusPageTest, PageFrameAndEmptyMonitors) {
  EndpointMonitorStatusPage* page = GetEndpointMonitorStatusPage();
  // Repeated calls return the same object, which is why the tests can fetch the page wherever they
  // need it.
  EXPECT_EQ(page, GetEndpointMonitorStatusPage());
  EXPECT_EQ(page->GetUri(), "/connections");
  EXPECT_EQ(page->GetTitle(), "Connections");
  // The path picks the format: "/json" gives JSON, an empty path gives HTML.
  EXPECT_EQ(page->GetContentType("/json"), kJson);
  EXPECT_EQ(page->GetContentType(""), kHtml);
  EXPECT_NE(page->GetCss().find("tr.mainTable td {  text-align:right;  font-size: smaller;}"
                                "table.mainTable th {  font-size: smaller;}"),
            std::string::npos);
  EXPECT_EQ(page->GenerateStatusPage(""), kEmptyTable);
  // The number of monitors shapes the JSON: none gives a bare null, two empty ones give an array
  // with a null for each.
  EXPECT_EQ(page->GenerateJson("/json"), "null");
  {
    auto first = NewMonitor();
    auto second = NewMonitor();
    EXPECT_EQ(page->GenerateStatusPage(""), kEmptyTable);
    EXPECT_EQ(page->GenerateJson("/json"), "[null,null]");
  }
  // Both monitors ended with the block above, so the page is back to the output for no monitors. A
  // destroyed monitor must not stay listed.
  EXPECT_EQ(page->GenerateJson("/json"), "null");
}

TEST_F(EndpointMonitorStatusPageTest, HostsPortsAndMonitorsAreLaidOutInOrder) {
  auto first = NewMonitor();
  auto second = NewMonitor();
  // Hosts and ports are added in descending order, so the ascending order expected below can't
  // come from insertion.
  AddEndpoint(first.get(), "10.0.0.2", 7001, -1);
  AddEndpoint(first.get(), "10.0.0.1", 7002, -1);
  AddEndpoint(first.get(), "10.0.0.1", 7001, -1);
  AddEndpoint(second.get(), "10.0.0.1", 7001, -1);
  const std::string html = Html();
  // One header row and one host row per host, hosts in byte order.
  EXPECT_EQ(CountOf(html, "<th>IP</th>"), 2u);
  // The host cell takes one column and the blank cell the other 24 of the 25.
  const size_t host1 = html.find("<tr><th>10.0.0.1</th><th colspan=\"24\" style=\"background: "
                                 "white\"></th></tr>");
  const size_t host2 = html.find("<tr><th>10.0.0.2</th>");
  ASSERT_NE(host1, std::string::npos);
  ASSERT_NE(host2, std::string::npos);
  EXPECT_LT(host1, host2);
  // Under the first host: port 7001 of both monitors, then 7002.
  const std::string block = html.substr(host1, host2 - host1);
  // The link leads to the endpoint's port plus 10, so 7001 links to 7011. There is one match from
  // each monitor, as `block` ends before the 7001 of the second host.
  EXPECT_EQ(CountOf(block, ":7011\">7001</a>"), 2u);
  // The last 7001 comes before the first 7002, so rows are ordered by port across the monitors and
  // not monitor by monitor.
  EXPECT_LT(block.rfind(":7011\">7001</a>"), block.find(":7012\">7002</a>"));
  EXPECT_EQ(CountOf(html, "<tr class=\"mainTable\""), 4u);  // endpoint rows only
  // 8 is the length of the closing tag, so nothing follows the table.
  EXPECT_EQ(html.rfind("</table>"), html.size() - 8);
}

TEST_F(EndpointMonitorStatusPageTest, HeaderRowCarriesItsAttributesInOrder) {
  auto monitor = NewMonitor();
  AddEndpoint(monitor.get(), "10.0.0.1", 7001, -1);
  const std::string html = Html();
  EXPECT_NE(html.find("<tr><th>IP</th><th>Port</th><th>Alive</th><th>Service Start Time</th>"
                      "<th># Requests in flight</th><th># Conns</th><th>Local Address</th>"
                      "<th>Target</th><th title=\"Number of TCP RTO timeouts\">Retrans</th>"),
            std::string::npos);
  EXPECT_NE(html.find("<th width=\"120px\" colspan=\"2\" title=\"TCP Round Trip Time\">RTT</th>"
                      "<th width=\"90px\" title=\"TCP delivery rate for the last tranmission."),
            std::string::npos);
  EXPECT_NE(html.find("<th title=\"TLS Peer Certificate\">Peer Cert</th></tr>"),
            std::string::npos);
  // 24 header cells plus the two cells of the one host row. The RTT header spans two columns, for
  // the value and its deviation, which makes 25 columns from 24 cells.
  EXPECT_EQ(CountOf(html, "<th"), 24u + 2u);
}

TEST_F(EndpointMonitorStatusPageTest, EndpointAndConnectionRows) {
  auto monitor = NewMonitor();
  NetlinkTargetData data;
  data.local_address = "10.0.0.9";
  // Every field gets a different value, so a column filled from the wrong field breaks the
  // comparison of the whole row.
  data.retransmits = 3;
  data.retrans_out = 4;
  data.total_retransmits = 5;
  data.reorderings = 6;
  data.rto_us = 204000;
  data.rtt_us = 2500;
  data.rtt_var_us = 40000;
  data.delivery_rate = 1 << 20;
  data.busy_sending_data_us = 7000;
  data.received_bytes = 4096;
  data.acked_bytes = 8192;
  data.receive_window_limited_us = 8000;
  data.send_buffer_limited_us = 9000;
  ChannelSecurityInformation security;
  security.mode = ChannelSecurityMode::Negotiate;
  security.data_encryption = true;
  auto endpoint = AddEndpoint(monitor.get(), "10.0.0.1", 7001, 40001, data, security);
  endpoint->AddRequestsInFlight(3);
  AddEndpoint(monitor.get(), "10.0.0.1", 7002, -1);
  std::string html = Html();
  EXPECT_NE(html.find("<tr class=\"mainTable\" style=\"background: rgb(230,230,230);\">"
                      "<td style=\"background: white\"></td>"
                      "<td><a href=\"http://10.0.0.1:7011\">7001</a></td><td>Alive</td><td>"),
            std::string::npos);
  // The start time varies from run to run, so the row is checked in two parts, up to that cell and
  // from " ago" on. Six cells and a blank one over 19 columns make up the 25.
  EXPECT_NE(html.find(" ago</td><td>3</td><td>1</td><td colspan=\"19\" style=\"background: "
                      "white;\"></td></tr>"),
            std::string::npos);
  // Statistics are in microseconds and FormatDuration takes nanoseconds: an RTO of 204000 becomes
  // 204000000. The space in the RTT cell's opening tag is where the shading style goes, and it
  // stays when there is none. A blank over 6 columns and 19 cells give the 25 columns.
  const std::string connection_row =
      "<tr class=\"mainTable\"><td colspan=\"6\" style=\"background: white\"></td>"
      "<td>10.0.0.9:40001</td><td>target</td><td>3</td><td>4</td><td>5</td><td>6</td>"
      "<td>" + FormatDuration(204000000) + "</td><td >" + FormatDuration(2500000) + "</td>"
      // The kernel's deviation, as it is.
      "<td>&#x0b1; " + FormatDuration(40000000) + "</td>"
      "<td>(NL)" + FormatByteSize(1 << 20, 2) + "/s</td><td>" + FormatDuration(7000000) +
      "</td><td>" + FormatByteSize(4096, 2) + "</td><td>" + FormatByteSize(8192, 2) +
      "</td><td>" + FormatDuration(8000000) + "</td><td>" + FormatDuration(9000000) +
      "</td><td>Negotiate</td><td>yes</td><td></td><td></td></tr>";
  EXPECT_NE(html.find(connection_row), std::string::npos) << html;
  // The endpoint without sockets shows only its own row.
  EXPECT_EQ(CountOf(html, "<td colspan=\"6\""), 1u);

  // The page reads the state when it renders, so it is rendered again after the change. Death
  // colours the endpoint's own row and the rows of its connections.
  endpoint->MarkDead();
  html = Html();
  EXPECT_NE(html.find("<tr class=\"mainTable\" style=\"background: rgb(255,100,100);\">"
                      "<td style=\"background: white\"></td><td><a href=\"http://10.0.0.1:7011\">"
                      "7001</a></td><td>Dead</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr class=\"mainTable\" style=\"background: rgb(255,100,100);\">"
                      "<td colspan=\"6\""),
            std::string::npos);
}

TEST_F(EndpointMonitorStatusPageTest, ShadingThresholds) {
  struct Case {
    uint8_t retransmits;
    uint32_t rtt_us;
    const char* retransmit_cell;
    const char* rtt_cell;
  };
  // Each limit is tested at its value and just above it, and only the value above changes the
  // colour. Retransmits stay plain at 10 and are shaded at 11. An RTT of 100000 us is plain,
  // 100001 to 500000 gets the first shade, and 500001 the second.
  const Case cases[] = {
      {10, 100000, "<td>10</td>", "<td >"},
      {11, 100001, "<td style=\"background:rgb(255,100,100);\">11</td>",
       "<td style=\"background:rgb(255,255,150);\">"},
      {0, 500000, "<td>0</td>", "<td style=\"background:rgb(255,255,150);\">"},
      {0, 500001, "<td>0</td>", "<td style=\"background:rgb(255,150,150);\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt_us);
    // The monitor of the previous case ended with its iteration, so the page shows only the socket
    // of this one.
    auto monitor = NewMonitor();
    NetlinkTargetData data;
    data.retransmits = c.retransmits;
    data.rtt_us = c.rtt_us;
    AddEndpoint(monitor.get(), "10.0.0.1", 7001, 40001, data);
    const std::string html = Html();
    // The target cell in front ties the match to the retransmit column; a bare cell with 0 would
    // also match in other columns.
    EXPECT_NE(html.find(std::string("<td>target</td>") + c.retransmit_cell), std::string::npos);
    // Widened before the step from microseconds to nanoseconds, because in 32 bits the product
    // would wrap from 4294968 us on.
    EXPECT_NE(html.find(c.rtt_cell + FormatDuration(int64_t{c.rtt_us} * 1000) + "</td>"),
              std::string::npos);
  }
}

// Texts from outside are escaped in HTML and raw in JSON and text.
TEST_F(EndpointMonitorStatusPageTest, OutsideTextsAreEscapedInHtmlOnly) {
  auto monitor = NewMonitor();
  // Holds all five characters that HTML escaping replaces. The host is only stored and printed
  // here, so it need not be a real address.
  const std::string host = "<img src=x>&\"'";
  NetlinkTargetData data;
  data.local_address = "<src>";
  ChannelSecurityInformation security;
  security.transport_security.cipher = "<cipher>";
  security.transport_security.peer_cert = "\"CN=<peer>\":SHA-256/00";
  auto endpoint = AddEndpoint(monitor.get(), host, 7001, 40001, data, security, "<target>");
  const std::string html = Html();
  // None of these fragments occurs in the page's own markup, so a match could only be text that
  // went in without escaping.
  for (const char* raw : {"<img", "<src>", "<cipher>", "<peer>", "<target>"}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  // Each character is replaced exactly once; the ampersand that begins an entity is not escaped
  // again.
  const std::string escaped_host = "&lt;img src=x&gt;&amp;&quot;&#39;";
  EXPECT_NE(html.find("<tr><th>" + escaped_host + "</th>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"http://" + escaped_host + ":7011\">"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;src&gt;:40001</td><td>&lt;target&gt;</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;cipher&gt;</td><td>&quot;CN=&lt;peer&gt;&quot;:SHA-256/00</td>"),
            std::string::npos);

  // Parsing undoes the quoting that JSON itself needs, so the strings have to come back exactly as
  // they were put in.
  const nlohmann::json json = nlohmann::json::parse(
      GetEndpointMonitorStatusPage()->GenerateJson("/json"));
  const nlohmann::json& object = json.at(0).at(host).at("7001");
  EXPECT_EQ(object.at("target").at("ip"), host);
  EXPECT_EQ(object.at("connections").at(0).at("source").at("ip"), "<src>");
  EXPECT_EQ(object.at("connections").at(0).at("target"), "<target>");
  EXPECT_EQ(endpoint->ToString(-1), host + ":7001 alive ");
}

TEST_F(EndpointMonitorStatusPageTest, IpV6HostGoesIntoTheLinkAsItIs) {
  auto monitor = NewMonitor();
  AddEndpoint(monitor.get(), "::1", 7001, -1);
  EXPECT_NE(Html().find("<a href=\"http://::1:7011\">7001</a>"), std::string::npos);
}

TEST_F(EndpointMonitorStatusPageTest, JsonHoldsEveryMonitorsEndpoints) {
  auto first = NewMonitor();
  auto second = NewMonitor();
  NetlinkTargetData data;
  data.local_address = "10.0.0.9";
  data.rtt_us = 250;
  data.rtt_var_us = 40;
  data.delivery_rate_app_limited = true;
  data.acked_bytes = 77;
  auto endpoint = AddEndpoint(first.get(), "10.0.0.1", 7001, 40001, data);
  endpoint->AddRequestsInFlight(2);
  // A socket registered without statistics yet, and an endpoint without sockets.
  endpoint->AddConnectionInformation(nullptr, 40000, "fresh", {});
  // Gives the JSON an endpoint that is dead and has no sockets, checked at the end as `idle`.
  AddEndpoint(first.get(), "10.0.0.1", 7002, -1)->MarkDead();

  const std::string text = GetEndpointMonitorStatusPage()->GenerateJson("/json");
  // None of the strings put in contains a space, so one could only come from formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact
  const nlohmann::json json = nlohmann::json::parse(text);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  // The monitors in address order; the one without endpoints contributes null.
  const size_t index = first.get() < second.get() ? 0 : 1;
  EXPECT_TRUE(json.at(1 - index).is_null());
  const nlohmann::json& monitor = json.at(index);
  const nlohmann::json& object = monitor.at("10.0.0.1").at("7001");
  EXPECT_EQ(object.at("target"), (nlohmann::json{{"ip", "10.0.0.1"}, {"port", 7001}}));
  EXPECT_EQ(object.at("alive"), true);
  // Counts subscribers and not sockets: it is 1 although two sockets are listed, as the one on
  // port 40000 was registered under a null key.
  EXPECT_EQ(object.at("nr_connections"), 1);
  EXPECT_EQ(object.at("stats"), (nlohmann::json{{"requests_in_flight", 2}}));
  const nlohmann::json& connections = object.at("connections");
  ASSERT_EQ(connections.size(), 2u);
  // Ascending local ports; an entry without statistics names its own port.
  EXPECT_EQ(connections.at(0).at("source"), (nlohmann::json{{"ip", ""}, {"port", 40000}}));
  EXPECT_EQ(connections.at(0).at("target"), "fresh");
  EXPECT_EQ(connections.at(1).at("source"), (nlohmann::json{{"ip", "10.0.0.9"}, {"port", 40001}}));
  const nlohmann::json& stats = connections.at(1).at("stats");
  std::set<std::string> keys;
  // Comparing the whole set of keys also catches an added field, which lookups by name would miss.
  for (const auto& [key, value] : stats.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{
                      "retransmits", "retrans_out", "total_retransmits", "rto_us", "rtt_us",
                      "rtt_variance_us", "delivery_rate", "delivery_rate_app_limited",
                      "reorderings", "busy_sending_data_us", "receive_window_limited_us",
                      "send_buffer_limited_us", "received_bytes", "acked_bytes"}));
  EXPECT_EQ(stats.at("rtt_us"), 250);
  EXPECT_EQ(stats.at("rtt_variance_us"), 40);
  EXPECT_EQ(stats.at("delivery_rate_app_limited"), true);
  EXPECT_EQ(stats.at("acked_bytes"), 77);
  const nlohmann::json& idle = monitor.at("10.0.0.1").at("7002");
  EXPECT_EQ(idle.at("alive"), false);
  // An endpoint without sockets gives an empty array, unlike a monitor without endpoints, which
  // gives null.
  EXPECT_EQ(idle.at("connections"), nlohmann::json::array());
}

}  // namespace endpoint_monitor_status_page_test
}  // namespace kelvane::rpc
