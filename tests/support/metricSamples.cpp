#include "support/metricSamples.h"

#include <gtest/gtest.h>

#include <set>

#include "support/files.h"

namespace tandrel_test {

std::map<std::string, std::string> MetricSamples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::set<std::string> described;
  for (const std::string& line : SplitLines(text)) {
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      described.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    const size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    EXPECT_EQ(series.find(' '), std::string::npos) << "timestamp? " << line;
    EXPECT_TRUE(described.count(series.substr(0, series.find('{'))))
        << "no TYPE before " << line;
    samples[series] = line.substr(space + 1);
  }
  return samples;
}

}  // namespace tandrel_test
