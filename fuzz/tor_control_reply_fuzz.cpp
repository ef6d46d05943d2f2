// Replies of tor's control port as the connection reads them: the input is
// the stream, cut into lines at each CRLF and bounded as the connection
// bounds them, read reply after reply. A whole reply has a
// status of three digits outside the event range and at least one line; sent
// back in the control port's own form (data blocks dot-stuffed) it reads the
// same. After a refused line nothing more is read, as the connection closes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control_reply.h"
#include "vorn/tor_client/tor_process_client.h"

namespace {

using vorn::tor_client::detail::ControlReply;
using vorn::tor_client::detail::ControlReplyReader;

// The reply as tor would send it, one line per entry.
std::string written(const ControlReply& reply) {
  std::string out;
  std::string status = std::to_string(reply.status);
  status.insert(0, 3 - status.size(), '0');
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    const auto& entry = reply.lines[i];
    const bool last = i + 1 == reply.lines.size();
    const auto end = entry.find('\n');
    if (end == std::string::npos) {
      out += status + (last ? " " : "-") + entry + "\r\n";
      continue;
    }
    // A data block: its first line after the status, the rest dot-stuffed.
    out += status + "+" + entry.substr(0, end) + "\r\n";
    std::size_t at = end + 1;
    for (;;) {
      const auto next = entry.find('\n', at);
      const std::string line = entry.substr(at, next == std::string::npos ? std::string::npos : next - at);
      out += (line.starts_with(".") ? "." : "") + line + "\r\n";
      if (next == std::string::npos) break;
      at = next + 1;
    }
    out += ".\r\n";
    // A data block cannot end a reply: tor closes it with a status line.
    if (last) out += status + " OK\r\n";
  }
  return out;
}

// Reads `stream`'s replies; `whole` gets each done one. False when a line was refused or too long.
template <typename Whole>
bool read_replies(std::string_view stream, Whole whole) {
  std::size_t budget = vorn::tor_client::kMaxControlReply;
  ControlReplyReader reader;
  while (!stream.empty()) {
    const auto end = stream.find("\r\n");
    if (end == std::string_view::npos) return true;  // a line still to come
    const std::string_view line = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    if (line.size() + 2 > vorn::tor_client::kMaxControlLine || line.size() + 2 > budget) return false;
    budget -= line.size() + 2;
    switch (reader.take(line)) {
      case ControlReplyReader::Step::more: break;
      case ControlReplyReader::Step::failed:
        if (reader.error().empty() || reader.take("250 OK") != ControlReplyReader::Step::failed) std::abort();
        return false;
      case ControlReplyReader::Step::done:
        whole(reader.reply());
        reader = ControlReplyReader();
        budget = vorn::tor_client::kMaxControlReply;
        break;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  (void)read_replies(stream, [](const ControlReply& reply) {
    if (reply.status < 0 || reply.status > 999 || (reply.status >= 600 && reply.status < 700)) std::abort();
    if (reply.lines.empty()) std::abort();
    (void)reply.describe();
    (void)vorn::tor_client::detail::getinfo_value(reply, reply.lines.front().substr(0, reply.lines.front().find('=')));
    // Sent back as tor writes it, it reads the same (a data block closing the
    // reply comes with tor's closing status line).
    int replies = 0;
    const bool read = read_replies(written(reply), [&](const ControlReply& again) {
      ++replies;
      auto expected = reply.lines;
      if (reply.lines.back().find('\n') != std::string::npos) expected.push_back("OK");
      if (again.status != reply.status || again.lines != expected) std::abort();
    });
    if (!read || replies != 1) {
      // Only a line past the connection's bounds may fail to read back.
      if (written(reply).size() < vorn::tor_client::kMaxControlLine) std::abort();
    }
  });
  return 0;
}
