#include "platform/metricsText.h"

#include <charconv>

namespace platform {

namespace {

// Appends `text` with "\" and line feeds escaped, and, in a label value
// (`quotes`), double quotes too. The runs between the characters escaped are
// appended whole: a help text has none, and is one append.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  std::size_t run = 0;  // the start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out.append(text.substr(run, i - run));
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace

void MetricsText::Begin(std::string_view name, Type type,
                        std::string_view help) {
  // Room for both lines and a first sample's name, so that the text grows
  // once instead of doubling at every few appends. Escapes may add a few
  // bytes more.
  text_.reserve(text_.size() + 3 * name.size() + help.size() + 64);
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += type == Type::kCounter ? " counter\n" : " gauge\n";
}

void MetricsText::SampleName(std::string_view name, Labels labels) {
  // A sample begun on its own (the text taken after the one before).
  if (text_.empty()) text_.reserve(name.size() + 64);
  text_ += name;
  if (labels.size() > 0) {
    char separator = '{';
    for (const auto& [label, labelValue] : labels) {
      text_ += separator;
      text_ += label;
      text_ += "=\"";
      appendEscaped(text_, labelValue, true);
      text_ += '"';
      separator = ',';
    }
    text_ += '}';
  }
  text_ += ' ';
}

std::size_t MetricsText::FormatValue(std::int64_t value, ValueText& out) {
  // 20 characters hold any 64-bit value, its sign included.
  char* end = std::to_chars(out.data, out.data + 20, value).ptr;
  *end++ = '\n';
  return static_cast<std::size_t>(end - out.data);
}

}  // namespace platform
