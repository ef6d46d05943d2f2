#include "sdp_rewrite.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "vorn/core/text.h"

namespace vorn::livekit_room::loopback {
namespace {

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

} // namespace

std::vector<SimulcastSection> simulcast_sections(const std::string& offer) {
  std::vector<SimulcastSection> sections;
  // A plain record and a flag rather than an optional: g++ 12 takes the
  // optional's moved-from strings for uninitialised.
  SimulcastSection current;
  bool in_video = false;
  bool simulcast = false;
  const auto close = [&] {
    if (in_video && simulcast && !current.rids.empty()) sections.push_back(std::move(current));
    current = SimulcastSection{};
    in_video = false;
    simulcast = false;
  };
  for (const auto& line : sdp_lines(offer)) {
    if (line.starts_with("m=")) {
      close();
      if (line.starts_with("m=video")) in_video = true;
    } else if (!in_video) {
      continue;
    } else if (line.starts_with("a=mid:")) {
      current.mid = line.substr(6);
    } else if (line.starts_with("a=rid:")) {
      // "a=rid:<id> send[ <restrictions>]"
      const auto space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, 4, "send") == 0) {
        current.rids.push_back(line.substr(6, space - 6));
      }
    } else if (line.starts_with("a=simulcast:send")) {
      simulcast = true;
    } else if (line.starts_with("a=extmap:") && line.find("sdes:rtp-stream-id") != std::string::npos) {
      current.rid_extension = line;
    }
  }
  close();
  return sections;
}

std::string answer_simulcast(const std::string& answer, const std::vector<SimulcastSection>& sections,
                             const std::map<std::string, std::string>& chosen_by_mid) {
  std::string out;
  const SimulcastSection* section = nullptr;
  std::vector<std::string> pending;  // this section's lines, flushed with the layers at its end
  bool has_rid_extension = false;
  const auto flush = [&] {
    for (const auto& line : pending) out += line + "\r\n";
    pending.clear();
    if (!section) return;
    if (!has_rid_extension && !section->rid_extension.empty()) out += section->rid_extension + "\r\n";
    const auto chosen = chosen_by_mid.find(section->mid);
    const std::string& sending = chosen != chosen_by_mid.end() ? chosen->second : section->rids.back();
    std::string layers;
    for (const auto& rid : section->rids) {
      out += "a=rid:" + rid + " recv\r\n";
      if (!layers.empty()) layers += ';';
      layers += (rid == sending ? "" : "~") + rid;
    }
    out += "a=simulcast:recv " + layers + "\r\n";
    section = nullptr;
  };
  for (const auto& line : sdp_lines(answer)) {
    if (line.starts_with("m=")) {
      flush();
      has_rid_extension = false;
    }
    if (line.starts_with("a=mid:")) {
      const std::string mid = line.substr(6);
      for (const auto& candidate : sections) {
        if (candidate.mid == mid) section = &candidate;
      }
    }
    if (line.starts_with("a=rid:") || line.starts_with("a=simulcast:")) continue;
    if (line.starts_with("a=extmap:") && line.find("sdes:rtp-stream-id") != std::string::npos) has_rid_extension = true;
    pending.push_back(line);
  }
  flush();
  return out;
}

std::string with_start_bitrate(const std::string& answer, const std::vector<SimulcastSection>& sections,
                               std::uint32_t kbps) {
  std::string out;
  bool in_section = false;
  std::vector<std::string> section_lines;
  const auto flush = [&] {
    std::set<std::string> with_fmtp;
    std::vector<std::string> media;  // payload types of the section's video codecs
    for (const auto& line : section_lines) {
      const auto space = line.find(' ');
      if (!line.starts_with("a=rtpmap:") || space == std::string::npos) continue;
      const std::string codec = core::ascii_lowercase(line.substr(space + 1));
      if (codec.starts_with("rtx/") || codec.starts_with("red/") || codec.starts_with("ulpfec/") ||
          codec.starts_with("flexfec")) {
        continue;
      }
      media.push_back(line.substr(9, space - 9));
    }
    const auto media_pt = [&](const std::string& line, const char* prefix) -> std::optional<std::string> {
      if (!line.starts_with(prefix)) return std::nullopt;
      const std::string rest = line.substr(std::string_view(prefix).size());
      for (const auto& pt : media) {
        if (rest.starts_with(pt + " ")) return pt;
      }
      return std::nullopt;
    };
    for (const auto& line : section_lines) {
      if (const auto pt = media_pt(line, "a=fmtp:")) with_fmtp.insert(*pt);
    }
    const std::string start = "x-google-start-bitrate=" + std::to_string(kbps);
    for (const auto& line : section_lines) {
      if (in_section && media_pt(line, "a=fmtp:")) {
        out += line + ";" + start + "\r\n";
        continue;
      }
      out += line + "\r\n";
      if (!in_section) continue;
      if (const auto pt = media_pt(line, "a=rtpmap:"); pt && !with_fmtp.contains(*pt)) {
        out += "a=fmtp:" + *pt + " " + start + "\r\n";
      }
    }
    section_lines.clear();
  };
  for (const auto& line : sdp_lines(answer)) {
    if (line.starts_with("m=")) {
      flush();
      in_section = false;
    }
    if (line.starts_with("a=mid:")) {
      const std::string mid = line.substr(6);
      in_section = std::any_of(sections.begin(), sections.end(), [&](const auto& s) { return s.mid == mid; });
    }
    section_lines.push_back(line);
  }
  flush();
  return out;
}

std::string simulcast_offer_for_kit(const std::string& offer) {
  std::vector<std::string> lines = sdp_lines(offer);
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = start + 1;
    while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
    const bool video = lines[start].starts_with("m=video");
    const bool simulcast = video && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                                lines.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const auto& line) { return line.starts_with("a=simulcast:send"); });
    std::vector<std::string> rtx;  // payload types, as text
    if (simulcast) {
      for (std::size_t i = start; i < end; ++i) {
        const auto& line = lines[i];
        const auto space = line.find(' ');
        if (line.starts_with("a=rtpmap:") && space != std::string::npos &&
            core::ascii_iequals(line.substr(space + 1, 4), "rtx/")) {
          rtx.push_back(line.substr(9, space - 9));
        }
      }
    }
    const auto names_rtx = [&](const std::string& line) {
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (!line.starts_with(prefix)) continue;
        const std::string rest = line.substr(std::string_view(prefix).size());
        for (const auto& pt : rtx) {
          if (rest.starts_with(pt) && rest.size() > pt.size() && rest[pt.size()] == ' ') return true;
        }
      }
      return false;
    };
    for (std::size_t i = start; i < end; ++i) {
      std::string line = lines[i];
      if (!rtx.empty() && i == start) {
        // "m=video <port> <proto> <pt> <pt> …": drop the RTX payload types.
        std::vector<std::string> words;
        for (std::size_t from = 0; from <= line.size();) {
          const auto space = std::min(line.find(' ', from), line.size());
          words.push_back(line.substr(from, space - from));
          from = space + 1;
        }
        line.clear();
        for (std::size_t w = 0; w < words.size(); ++w) {
          if (w >= 3 && std::find(rtx.begin(), rtx.end(), words[w]) != rtx.end()) continue;
          if (!line.empty()) line += ' ';
          line += words[w];
        }
      } else if (names_rtx(line)) {
        continue;
      }
      out += line + "\r\n";
    }
    start = end;
  }
  return out;
}

} // namespace vorn::livekit_room::loopback
