#include "vorn/tor_directory/netdoc/diff.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/reader.h"

namespace vorn::tor_directory::netdoc {

namespace {

using Lines = std::vector<std::string_view>;

Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::optional<Sha3Digest> signed_digest(std::string_view text) {
  auto length = consensus_signed_length(text);
  if (!length) return std::nullopt;
  return sha3_256(text.substr(0, *length));
}

bool parse_line_number(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

} // namespace

core::Expected<DiffHeader, std::string> parse_diff_header(std::string_view diff) {
  Lines head;
  std::size_t pos = 0;
  for (int i = 0; i < 2 && pos < diff.size(); ++i) {
    std::size_t nl = diff.find('\n', pos);
    if (nl == std::string_view::npos) return core::unexpected(std::string("diff header is cut short"));
    head.push_back(diff.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (head.size() != 2 || head[0] != "network-status-diff-version 1") {
    return core::unexpected(std::string("not a version 1 consensus diff"));
  }
  auto args = split_args(head[1]);
  DiffHeader out;
  if (args.size() != 3 || args[0] != "hash" || !decode_hex_exact(args[1], out.from) ||
      !decode_hex_exact(args[2], out.to)) {
    return core::unexpected(std::string("bad hash line in consensus diff"));
  }
  return out;
}

core::Expected<std::string, std::string> apply_diff(std::string_view base, std::string_view diff) {
  auto header = parse_diff_header(diff);
  if (!header) return core::unexpected(header.error());
  auto base_digest = signed_digest(base);
  if (!base_digest || *base_digest != header.value().from) {
    return core::unexpected(std::string("consensus diff does not apply to this base"));
  }
  const Lines base_lines = split_lines(base);
  const Lines commands = split_lines(diff);
  const std::size_t base_size = base_lines.size();

  // Commands come in strictly decreasing order, so each one's line numbers
  // are the base's own: they are checked and collected first, then the
  // result is built in one pass from the top. (Applying them one by one to a
  // growing list costs a move of everything below per command, which a
  // cache can make hours long with a short diff.)
  struct Command {
    char op;
    std::size_t start;
    std::size_t end;
    std::size_t text_begin;  // index range of its lines in `commands`
    std::size_t text_end;
  };
  std::vector<Command> parsed;
  std::size_t last_start = std::numeric_limits<std::size_t>::max();
  std::size_t i = 2;
  while (i < commands.size()) {
    std::string_view cmd = commands[i++];
    if (cmd.empty()) return core::unexpected(std::string("empty command in consensus diff"));
    char op = cmd.back();
    std::string_view range = cmd.substr(0, cmd.size() - 1);
    std::size_t start = 0, end = 0;
    bool to_end = false;
    std::size_t comma = range.find(',');
    if (comma == std::string_view::npos) {
      if (!parse_line_number(range, start)) return core::unexpected(std::string("bad command in consensus diff"));
      end = start;
    } else {
      if (!parse_line_number(range.substr(0, comma), start)) {
        return core::unexpected(std::string("bad command in consensus diff"));
      }
      std::string_view second = range.substr(comma + 1);
      if (second == "$") {
        to_end = true;
        end = base_size;
      } else if (!parse_line_number(second, end)) {
        return core::unexpected(std::string("bad command in consensus diff"));
      }
    }
    if (op != 'a' && op != 'c' && op != 'd') return core::unexpected(std::string("unknown command in consensus diff"));
    if (to_end && op != 'd') return core::unexpected(std::string("'$' only ends a deletion"));
    // "$" is the last line of the document as the command finds it. Only
    // before any other command is that the base's own: the one command that
    // may come earlier (appending after the last line) would make it one of
    // the appended lines, which this one-pass application cannot delete.
    if (to_end && !parsed.empty()) return core::unexpected(std::string("consensus diff commands out of order"));
    // Line numbers must go strictly down, each range below the last.
    if (op == 'a' ? start >= last_start : (start == 0 || end < start || end >= last_start)) {
      return core::unexpected(std::string("consensus diff commands out of order"));
    }
    if ((op == 'a' && start > base_size) || (op != 'a' && end > base_size)) {
      return core::unexpected(std::string("consensus diff line number past the end"));
    }
    last_start = op == 'a' ? start + 1 : start;

    Command command{op, start, end, i, i};
    if (op == 'a' || op == 'c') {
      for (;;) {
        if (i >= commands.size()) return core::unexpected(std::string("consensus diff text without its end"));
        if (commands[i++] == ".") break;
      }
      command.text_end = i - 1;
    }
    parsed.push_back(command);
  }

  Lines result;
  std::size_t next = 1;  // the next base line (1-based) to copy
  auto copy_base_through = [&](std::size_t last) {
    for (; next <= last; ++next) result.push_back(base_lines[next - 1]);
  };
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    copy_base_through(it->op == 'a' ? it->start : it->start - 1);
    result.insert(result.end(), commands.begin() + static_cast<std::ptrdiff_t>(it->text_begin),
                  commands.begin() + static_cast<std::ptrdiff_t>(it->text_end));
    if (it->op != 'a') next = it->end + 1;
  }
  copy_base_through(base_size);

  std::string out;
  std::size_t total = 0;
  for (auto line : result) total += line.size() + 1;
  out.reserve(total);
  for (auto line : result) {
    out.append(line);
    out.push_back('\n');
  }
  if (sha3_256(out) != header.value().to) {
    return core::unexpected(std::string("consensus diff result does not match its digest"));
  }
  return out;
}

} // namespace vorn::tor_directory::netdoc
