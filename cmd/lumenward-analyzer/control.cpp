// Control lines from the daemon: model swaps.

#include <unistd.h>

#include <cerrno>

#include "cmd/lumenward-analyzer/analyzer.h"

namespace lw::analyzer {

bool parseControl(std::string_view line, SwapCmd& out) {
  auto doc = platform::ParseJson(line);
  if (!doc || !doc->is_object()) return false;
  const auto& j = *doc;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>() != "swap") return false;
  SwapCmd c;
  // A value of the wrong type makes the whole line unreadable; null reads as
  // absent.
  if (auto it = j.find("model"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    c.Model = it->get<std::string>();
  }
  if (auto it = j.find("ep"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    c.EP = it->get<std::string>();
  }
  if (auto it = j.find("scale"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      c.Scale = it->get<int64_t>();
    } else if (it->is_number_unsigned() || !it->is_number()) {
      return false;  // not an integer, or beyond 64 bits
    } else {
      double d = it->get<double>();
      // A float that holds a whole number still reads as an integer.
      if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
      c.Scale = static_cast<int64_t>(d);
    }
  }
  out = std::move(c);
  return true;
}

void readControl(int fd, SwapQueue& q) {
  std::string buf;
  buf.reserve(8 * 1024);
  char chunk[8 * 1024];
  size_t scanned = 0;
  bool eof = false;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (buf.size() >= kMaxControlLine) return;  // overlong: stop reading for good
      if (eof) {
        if (!buf.empty()) {
          SwapCmd c;
          if (parseControl(buf, c)) q.TrySend(std::move(c));
        }
        return;
      }
      scanned = buf.size();
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        eof = true;
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (nl + 1 > kMaxControlLine) return;
    std::string_view line(buf.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    SwapCmd c;
    if (parseControl(line, c)) q.TrySend(std::move(c));  // a full queue drops it
    buf.erase(0, nl + 1);
    scanned = 0;
  }
}

}  // namespace lw::analyzer
