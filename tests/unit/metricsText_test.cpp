#include "platform/metricsText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using platform::MetricsText;
using Type = MetricsText::Type;

// Each metric is its HELP and TYPE lines and then its samples; label values
// and help texts are escaped as the text format wants, so no value can end
// a line or a label early.
TEST(MetricsTextTest, WritesHelpTypeAndEscapedSamples) {
  MetricsText m;
  m.Single("tandrel_checks_total", Type::kCounter, "Agent checks.", 12);
  m.Begin("tandrel_agent_starts_total", Type::kCounter,
          "Back\\slash and\nline feed; \"quotes\" stay.");
  m.Sample("tandrel_agent_starts_total", {{"outcome", "succeeded"}}, 0);
  m.Sample("tandrel_agent_starts_total",
           {{"outcome", "a\"b\\c\nd"}, {"second", ""}}, -1);
  m.Single("tandrel_start_time_seconds", Type::kGauge, "Start.",
           std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.text(),
            "# HELP tandrel_checks_total Agent checks.\n"
            "# TYPE tandrel_checks_total counter\n"
            "tandrel_checks_total 12\n"
            "# HELP tandrel_agent_starts_total Back\\\\slash and\\nline feed; "
            "\"quotes\" stay.\n"
            "# TYPE tandrel_agent_starts_total counter\n"
            "tandrel_agent_starts_total{outcome=\"succeeded\"} 0\n"
            "tandrel_agent_starts_total{outcome=\"a\\\"b\\\\c\\nd\","
            "second=\"\"} -1\n"
            "# HELP tandrel_start_time_seconds Start.\n"
            "# TYPE tandrel_start_time_seconds gauge\n"
            "tandrel_start_time_seconds 9223372036854775807\n");
}

}  // namespace
