/*
 * Splits TANDREL_EMULATOR at whitespace on each call; quotes group nothing, and a variable unset
 * or blank yields no words, which counts as native.
 */
#include "support/emulation.h"

#include <cstdlib>
#include <sstream>

namespace tandrel_test {

std::vector<std::string> Emulator() {
  std::vector<std::string> words;
  const char* env = std::getenv("TANDREL_EMULATOR");
  std::istringstream in(env != nullptr ? env : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool UnderEmulation() { return !Emulator().empty(); }

}  // namespace tandrel_test
