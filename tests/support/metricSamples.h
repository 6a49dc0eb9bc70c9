#pragma once

// The samples of a metrics text the daemon wrote, read as the tests compare
// them.

#include <map>
#include <string>

namespace tandrel_test {

/// The samples of a metrics text by series ("name" or "name{labels}"), each
/// value as written; a failure of the test for any sample without its
/// metric's TYPE line before it, or with more than a value (a timestamp).
std::map<std::string, std::string> MetricSamples(const std::string& text);

}  // namespace tandrel_test
