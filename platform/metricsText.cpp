#include "platform/metricsText.h"

namespace platform {

namespace {

// Appends `text` with "\" and line feeds escaped, and, in a label value
// (`quotes`), double quotes too.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void MetricsText::Begin(std::string_view name, Type type,
                        std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += type == Type::kCounter ? " counter\n" : " gauge\n";
}

void MetricsText::Sample(std::string_view name, Labels labels,
                         std::int64_t value) {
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
  text_ += std::to_string(value);
  text_ += '\n';
}

}  // namespace platform
