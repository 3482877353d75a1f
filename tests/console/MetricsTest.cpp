/*
 * Tests the Prometheus exporter against a strict parser of its own output. Each test builds live
 * components, renders MetricsText, parses it with ParsePromText and checks both raw lines and
 * parsed families. The checks cover snake-case naming, family and label choice from a component's
 * placement and declared Metric, label escaping, unit scaling, and the omission of rates and
 * unknown values. They also cover the process and build families every render must carry, and the
 * parser's rejection of malformed text.
 */
#include "console/Metrics.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/Component.h"
#include "testing/PromText.h"

namespace {

// A feed connection, the parser that decodes it, a relay link, the fan-out
// with its latency histogram: each as the server declares it.
struct Server {
  // The parser below is expected to carry feed="NSE Cash" in its labels, since this feed names it
  // through SetDecodedBy.
  struct Feed : Component {
    Feed() : Component("NSE Cash", "NSE Cash Connection") {
      SetKind("TFormSocketConnection");
      SetDecodedBy("ParserNSECM");
      AddCounter("ReceivedBytes", bytes, CounterKind::Total);
      AddRate("Bytes/s", bytes);
      AddCounter("FailedConnects", failed, Metric::Total("failed_connects_total"));  // since the last good connect
      AddCounter("Connected", [] { return 1.0; });
      // A NaN reading must produce no series at all, not a NaN sample.
      AddCounter("SecondsSinceLastPacket", [] { return std::numeric_limits<double>::quiet_NaN(); },
                 Metric::Level("last_packet_age_seconds"));
    }
    uint64_t bytes = 4096;
    int failed = 2;
  } feed;
  struct Link : Component {
    // Same kind as the feed but with no decoder, and it is expected under tickora_link_ with a
    // link label.
    Link() : Component("D W9Bcast1", "D W9Bcast1 Connection") {
      SetKind("TFormSocketConnection");
      AddCounter("Connected", [] { return 0.0; });
    }
  } link;
  struct Parser : Component {
    Parser() : Component("ParserNSECM", "NSE Parser") {
      AddCounter("PacketNo", blocks, Metric::Total("blocks_total"));
      AddCounter("MsgCount", messages, Metric::Total("decoded_messages_total"));
      // Both labelled counters share the messages_total family and differ only in their code
      // label.
      AddCounter("Msg 6501", messages, Metric::Total("messages_total").Labelled("code", "6501"));
      AddCounter("Msg 7208", messages, Metric::Total("messages_total").Labelled("code", "7208"));
    }
    int blocks = 5, messages = 9;
  } parser;
  struct Main : Component {
    // The description holds a version and a path, and neither may leak into the text.
    Main() : Component("Main", "0.1.0 /opt/tickora/bin/tickora") {
      // With the fanout role, the series carry no component label, as the expected lines show.
      SetMetricRole("fanout");
      AddCounter("SeqNo", seq, Metric::Level("sequence"));
      // The scale turns 1.5 MB into 1.5 × 1048576 = 1572864 bytes.
      AddCounter("TotalMB", mb, Metric::Total("sent_bytes_total", 1048576));
      AddCounter("UpstreamSeq2", seq, Metric::Level("upstream_sequence").Labelled("upstream", "2"));
      AddHistogram("Broadcast latency", latency);
    }
    int seq = 1234;
    double mb = 1.5;
    THistogram latency;
  } main;
};

}  // namespace

// Punctuation and spaces become single underscores, a run of capitals splits before its last one
// ("OIRecords" becomes oi_records), and a name of only separators becomes empty.
TEST(Metrics, SnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"ReceivedBytes", "received_bytes"}, {"Missing tokens", "missing_tokens"}, {"OIRecords", "oi_records"},
      {"Bytes out/s", "bytes_out_s"},      {"SeqNo", "seq_no"},                  {"WebSocket clients", "web_socket_clients"},
      {"p99.9 us", "p99_9_us"},            {"__", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SnakeCase(in), want) << in;
}

// One family per measure, the component in a label; what only grows is a
// counter; rates and the histogram's own quantile counters stay out; units
// are base units; an unknown value is an absent series, not NaN.
TEST(Metrics, FamiliesPerMeasureWithLabels) {
  Server s;
  s.main.latency.Observe(80);
  const std::string text = MetricsText();
  const PromText parsed = ParsePromText(text);
  EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors) << text;

  const std::pair<const char*, const char*> lines[] = {
      {"tickora_feed_received_bytes_total", "tickora_feed_received_bytes_total{feed=\"NSE Cash\"} 4096\n"},
      {"tickora_feed_failed_connects_total", "tickora_feed_failed_connects_total{feed=\"NSE Cash\"} 2\n"},
      {"tickora_feed_connected", "tickora_feed_connected{feed=\"NSE Cash\"} 1\n"},
      {"tickora_link_connected", "tickora_link_connected{link=\"D W9Bcast1\"} 0\n"},
      {"tickora_parser_blocks_total", "tickora_parser_blocks_total{feed=\"NSE Cash\"} 5\n"},
      {"tickora_parser_messages_total", "tickora_parser_messages_total{feed=\"NSE Cash\",code=\"6501\"} 9\n"},
      {"tickora_parser_decoded_messages_total", "tickora_parser_decoded_messages_total{feed=\"NSE Cash\"} 9\n"},
      {"tickora_fanout_sequence", "tickora_fanout_sequence 1234\n"},
      {"tickora_fanout_sent_bytes_total", "tickora_fanout_sent_bytes_total 1572864\n"},
      {"tickora_fanout_upstream_sequence", "tickora_fanout_upstream_sequence{upstream=\"2\"} 1234\n"},
      {"tickora_fanout_broadcast_latency_seconds", "tickora_fanout_broadcast_latency_seconds_count 1\n"},
  };
  for (const auto& [family, line] : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    ASSERT_TRUE(parsed.families.count(family)) << family;
  }
  EXPECT_EQ(parsed.families.at("tickora_feed_failed_connects_total").type, "counter");
  EXPECT_EQ(parsed.families.at("tickora_fanout_sequence").type, "gauge");
  EXPECT_EQ(parsed.families.at("tickora_fanout_broadcast_latency_seconds").type, "histogram");
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  EXPECT_EQ(text.find("last_packet_age"), std::string::npos) << "a feed never heard has no age";
  // The rate name, a microsecond suffix, panel counter names, component names and description text
  // must all stay out of the output.
  for (const char* gone : {"bytes_s", "_us", "totalmb", "msg_6501", "nse_cash", "parsernsecm", "/opt/tickora", "0.1.0 "})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  for (const auto& [name, family] : parsed.families) {
    // Ending in _total and being a counter must go together both ways. The length test keeps a
    // bare "_total" from counting.
    EXPECT_EQ(name.size() > 6 && name.substr(name.size() - 6) == "_total", family.type == "counter") << name;
  }
}

// The declaration says the series: its family, type, unit and label stay
// whatever the panel's name for the counter is.
TEST(Metrics, DeclaredMetricMakesTheSeries) {
  using Metric = Component::Metric;
  using Kind = Component::CounterKind;
  // metric accepts either a Metric or a bare CounterKind, so both ways of declaring a counter are
  // tested.
  struct Case {
    const char* counter;
    Metric metric;
    const char* family;  // "" : no family at all
    const char* type;
    const char* line;
  };
  const Case cases[] = {
      {"PacketNo", Metric::Total("blocks_total"), "tickora_component_blocks_total", "counter",
       "tickora_component_blocks_total{component=\"Widget\"} 3\n"},
      {"Sent MB", Metric::Total("sent_bytes_total", 1048576), "tickora_component_sent_bytes_total", "counter",
       "tickora_component_sent_bytes_total{component=\"Widget\"} 3145728\n"},
      {"Count", Metric::Total("frames_total"), "tickora_component_frames_total", "counter",
       "tickora_component_frames_total{component=\"Widget\"} 3\n"},
      {"Msg 6501", Metric::Total("messages_total").Labelled("code", "6501"), "tickora_component_messages_total",
       "counter", "tickora_component_messages_total{component=\"Widget\",code=\"6501\"} 3\n"},
      {"Last", Metric::Level("last_code").Labelled("file", "a\"b"), "tickora_component_last_code", "gauge",
       "tickora_component_last_code{component=\"Widget\",file=\"a\\\"b\"} 3\n"},
      {"Missing tokens", Kind::Total, "tickora_component_missing_tokens_total", "counter",
       "tickora_component_missing_tokens_total{component=\"Widget\"} 3\n"},
      {"BatchNo", Kind::Level, "tickora_component_batch_no", "gauge", "tickora_component_batch_no{component=\"Widget\"} 3\n"},
      {"Rate", Metric::PanelOnly(), "", "", ""},
  };
  // Widget is built and destroyed inside each iteration, so each render sees only that case's
  // component.
  for (const Case& c : cases) {
    struct Widget : Component {
      // Sent MB at scale 1048576 gives 3 × 1048576 = 3145728. Kind::Total adds _total to the
      // snake-cased panel name, and Kind::Level gives a gauge.
      Widget(const Case& c) : Component("Widget", "Widget") { AddCounter(c.counter, value, c.metric); }
      int value = 3;
    } widget(c);
    const std::string text = MetricsText();
    const PromText parsed = ParsePromText(text);
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors) << text;
    // An empty family marks PanelOnly, which must leave nothing under tickora_component_.
    if (*c.family == 0) {
      EXPECT_EQ(text.find("tickora_component_"), std::string::npos) << c.counter << text;
      continue;
    }
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << text;
    ASSERT_TRUE(parsed.families.count(c.family)) << c.family;
    EXPECT_EQ(parsed.families.at(c.family).type, c.type) << c.family;
  }
}

// Two components naming their counter differently still share the series.
TEST(Metrics, RenamedCounterKeepsItsFamily) {
  struct Named : Component {
    Named(const char* name, const char* counter, int v) : Component(name, name), value(v) {
      AddCounter(counter, value, Metric::Total("received_bytes_total"));
    }
    int value;
  } a("ParserA", "BytesRecd", 5), b("ParserB", "Bytes", 7);
  // The two components use different panel names but declare the same metric, so they are expected
  // as two samples of one family.
  const PromText parsed = ParsePromText(MetricsText());
  ASSERT_TRUE(parsed.families.count("tickora_parser_received_bytes_total"));
  EXPECT_EQ(parsed.families.at("tickora_parser_received_bytes_total").samples.size(), 2u);
}

TEST(Metrics, EveryExporterHasProcessAndBuildFamilies) {
  const PromText parsed = ParsePromText(MetricsText());
  EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_start_time_seconds", "process_max_fds", "tickora_build_info"})
    EXPECT_TRUE(parsed.families.count(family)) << family;
  const auto& build = parsed.families.at("tickora_build_info").samples.at(0);
  EXPECT_EQ(build.value, "1");
  EXPECT_TRUE(build.labels.count("version") && build.labels.count("commit"));
  // The start time is a Unix timestamp, so it must be a plausible wall-clock value and not an
  // uptime.
  EXPECT_GT(std::stod(parsed.families.at("process_start_time_seconds").samples.at(0).value), 1.6e9);
}

// The reader the whole-process test trusts must itself catch what promtool catches.
TEST(Metrics, StrictReaderRefusesBrokenText) {
  // Each text breaks exactly one rule, named beside it.
  const char* broken[] = {
      "a_total 1\n",                                                       // no TYPE
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",                             // TYPE twice
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# TYPE a gauge\n",       // family split
      "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n",                     // series twice
      "# TYPE a gauge\na{x=1} 1\n",                                       // unquoted label
      "# TYPE a gauge\na seven\n",                                         // not a number
      "# TYPE a-b gauge\na-b 1\n",                                         // bad name
  };
  for (const char* text : broken) EXPECT_FALSE(ParsePromText(text).errors.empty()) << text;
  // An escaped quote in a label value, with HELP before TYPE, must parse cleanly.
  EXPECT_TRUE(ParsePromText("# HELP a An a.\n# TYPE a gauge\na{x=\"q\\\"\"} 1\n").errors.empty());
}
