// libFuzzer target for the configuration reader, initConfig.
//
// For any bytes, written to a file and read back by initConfig:
//   - nothing crashes, leaks or trips the sanitizers;
//   - every stored key and value is non-empty and has no white space at
//     either end, and no key holds "=";
//   - the map is the one a plain model of the format below gives for the
//     same bytes: lines cut at "\n" (a "\r" before it dropped too), lines
//     that do not fit the 4096-byte buffer handed over in pieces, each piece
//     trimmed, split at its first "=", both halves trimmed again, empty keys
//     and values skipped, the last value of a key kept;
//   - the map is the same when the bytes come through a pipe written in
//     pieces of uneven sizes, so the reader's result does not depend on how
//     much one read returns.
// A failed property prints the input's properties and aborts, which libFuzzer
// reports as a crash and saves the input.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "TandrelApplication.h"

namespace {

using Config = std::map<std::string, std::string>;

// ---- the model ----

constexpr size_t kReaderBuffer = 4096;

// The code points that count as white space at the ends of a line.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence that starts `s` and ends exactly where `s` ends:
// its code point, or nothing when `s` is not one well-formed sequence (an
// overlong form, a surrogate or a value past U+10FFFF included).
std::optional<char32_t> decodeWhole(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t c;
  char32_t least;
  if (lead < 0x80) {
    len = 1, c = lead, least = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  return c;
}

// The length of the white-space character at the start (or the end) of `s`,
// or 0 when there is none.
size_t leadingSpace(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto c = decodeWhole(s.substr(0, n));
    if (c && isSpace(*c)) return n;
  }
  return 0;
}
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto c = decodeWhole(s.substr(s.size() - n));
    if (c && isSpace(*c)) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// The configuration the format gives for `data`.
Config modelConfig(std::string_view data) {
  Config config;
  auto take = [&config](std::string_view line) {
    line = trim(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || value.empty()) return;
    config[std::string(key)] = std::string(value);
  };
  size_t pos = 0;
  while (pos < data.size()) {
    // What the reader can see at once: the rest of the line, up to a full
    // buffer.
    const std::string_view window = data.substr(pos, kReaderBuffer);
    const size_t nl = window.find('\n');
    if (nl != std::string_view::npos) {
      size_t len = nl;
      if (len > 0 && window[len - 1] == '\r') --len;
      take(window.substr(0, len));
      pos += nl + 1;
    } else if (window.size() == kReaderBuffer) {
      // A "\r" at the end of a full buffer may be half of a "\r\n": it waits
      // for the next piece.
      const size_t len =
          window.back() == '\r' ? kReaderBuffer - 1 : kReaderBuffer;
      take(window.substr(0, len));
      pos += len;
    } else {
      take(window);  // the last line, without a line feed
      pos = data.size();
    }
  }
  return config;
}

// ---- running the reader ----

std::string tempDir;
std::string configPath;

void removeTempDir() {
  ::unlink(configPath.c_str());
  ::rmdir(tempDir.c_str());
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "initConfig property failed: %s\n", what.c_str());
  std::abort();
}

void writeFile(std::string_view data) {
  int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
  if (fd < 0) fail("cannot write the input file");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) fail("cannot write the input file");
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

Config readConfig(const std::string& path) {
  try {
    return initConfig(path);
  } catch (const std::exception& e) {
    fail(std::string("initConfig threw: ") + e.what());
  }
}

// A small deterministic generator, seeded from the input, for the sizes of
// the pieces written into the pipe.
struct SplitMix {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Reads `data` through initConfig from a pipe. The writer waits until the
// pipe is empty before each piece, so every read the reader makes returns at
// most one piece: 1 to 16 bytes mostly, sometimes up to a little more than
// the reader's buffer.
Config readThroughPipe(std::string_view data) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  uint64_t seed = 1469598103934665603ull;
  for (unsigned char b : data) seed = (seed ^ b) * 1099511628211ull;
  std::atomic<bool> readerDone{false};
  std::thread writer([&] {
    SplitMix rng{seed};
    std::string_view rest = data;
    while (!rest.empty() && !readerDone) {
      int queued = 0;
      if (::ioctl(fds[1], FIONREAD, &queued) == 0 && queued > 0) {
        std::this_thread::yield();
        continue;
      }
      const uint64_t r = rng.Next();
      size_t size = (r % 8 == 0) ? 1 + (r >> 8) % (kReaderBuffer + 64)
                                 : 1 + (r >> 8) % 16;
      size = std::min(size, rest.size());
      ssize_t n = ::write(fds[1], rest.data(), size);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fds[1]);
  });
  Config config = readConfig("/proc/self/fd/" + std::to_string(fds[0]));
  readerDone = true;
  writer.join();
  ::close(fds[0]);
  return config;
}

std::string describe(const Config& c) {
  std::string out = "{";
  for (const auto& [k, v] : c) {
    out += " [" + k + "]=[" + v + "]";
  }
  return out + " }";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reader that stops early must not end the fuzzer through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/tandrel-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
  tempDir = dir;
  configPath = tempDir + "/application.properties";
  std::atexit(removeTempDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  writeFile(data);
  const Config fromFile = readConfig(configPath);

  for (const auto& [key, value] : fromFile) {
    if (key.empty() || value.empty()) fail("empty key or value stored");
    if (trim(key) != key) fail("key not trimmed: [" + key + "]");
    if (trim(value) != value) fail("value not trimmed: [" + value + "]");
    if (key.find('=') != std::string::npos) fail("key holds '=': " + key);
  }
  const Config expected = modelConfig(data);
  if (fromFile != expected) {
    fail("differs from the model: got " + describe(fromFile) + " expected " +
         describe(expected));
  }
  const Config fromPipe = readThroughPipe(data);
  if (fromPipe != fromFile) {
    fail("read through a pipe gives " + describe(fromPipe) +
         " but from a file " + describe(fromFile));
  }
  return 0;
}
