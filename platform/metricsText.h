#pragma once

// The text of a metrics file in Prometheus's text exposition format (0.0.4),
// as node_exporter's textfile collector reads it: per metric a "# HELP" and
// a "# TYPE" line, then its samples, "name{label="value",...} value", one a
// line, with no timestamps.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class MetricsText {
 public:
  enum class Type { kCounter, kGauge };
  using Labels =
      std::initializer_list<std::pair<std::string_view, std::string_view>>;

  /// Begins the metric `name` (letters, digits and "_", as the caller's own
  /// constants are): its HELP line, with "\" and line feeds in `help`
  /// escaped, and its TYPE line.
  void Begin(std::string_view name, Type type, std::string_view help);

  /// One sample of the metric begun last: `labels` (names as given, values
  /// with "\", """ and line feeds escaped) and `value` in decimal.
  void Sample(std::string_view name, Labels labels, std::int64_t value) {
    SampleName(name, labels);
    Value(value);
  }
  void Sample(std::string_view name, std::int64_t value) {
    Sample(name, {}, value);
  }

  /// Begin and one sample without labels.
  void Single(std::string_view name, Type type, std::string_view help,
              std::int64_t value) {
    Begin(name, type, help);
    Sample(name, value);
  }

  /// A sample in two steps, for a text made once and filled in later: the
  /// sample's name and labels and the space before its value, then the
  /// value and the line's end.
  void SampleName(std::string_view name, Labels labels);
  void Value(std::int64_t value) {
    ValueText text;
    text_.append(text.data, FormatValue(value, text));
  }

  /// Room for a sample's value in decimal and the line feed that ends it.
  struct ValueText {
    char data[21];
  };
  /// Puts `value` in decimal and a line feed into `out`; their length.
  static std::size_t FormatValue(std::int64_t value, ValueText& out);

  const std::string& text() const { return text_; }
  /// The text so far, handed over; the text is empty afterwards.
  std::string Take() { return std::exchange(text_, {}); }

 private:
  std::string text_;
};

}  // namespace platform
