// Reading titles out of ICY metadata: the title field, the metaint header and
// the framing of audio and metadata blocks, however the body is split.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_services/radio_title.h"

namespace vorn {
namespace {

using Title = std::optional<std::string>;

// The cases fix where a title ends: a quote inside it, as in Bob's song or Rock 'n' Roll, does not
// close it, while one followed by a semicolon, NUL padding or the end of the text does. A field
// that is missing, unquoted, unclosed or blank once trimmed gives nullopt, not an empty string.
TEST(RadioTitle, ExtractsTheTitleField) {
  const std::string nul_padded = std::string("StreamTitle=\"Padded\"") + std::string(5, '\0');
  // The explicit length of 19 keeps the text after the embedded NUL; built from the bare literal,
  // the string would stop at "It".
  const std::string nul_inside = std::string("StreamTitle='It\0s';", 19);
  const struct {
    std::string text;
    Title title;
  } cases[] = {
      {"StreamTitle='Artist - Song';StreamUrl='x';", "Artist - Song"},
      {"streamtitle='lower';", "lower"},
      {"STREAMTITLE= 'spaced' ;", "spaced"},
      {"StreamTitle='Bob's song';", "Bob's song"},
      {"StreamTitle='Rock 'n' Roll'", "Rock 'n' Roll"},
      {nul_padded, "Padded"},
      {nul_inside, std::string("It\0s", 4)},
      {"StreamTitle=\"say \"hi\" now\";", "say \"hi\" now"},
      {"StreamTitle='  trimmed  ';", "trimmed"},
      {"StreamTitle='';", std::nullopt},
      {"StreamTitle='   ';", std::nullopt},
      {"StreamTitle=unquoted;", std::nullopt},
      {"StreamTitle='never closed", std::nullopt},
      {"StreamTitle='", std::nullopt},
      {"StreamTitle=", std::nullopt},
      {"StreamUrl='x';", std::nullopt},
      {"StreamTitle='Caf\xc3\xa9';", "Caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_stream_title(c.text), c.title) << c.text;
  }
}

// The largest 64-bit value is still accepted, and one more must give nullopt instead of wrapping
// to 0.
TEST(RadioTitle, AcceptsOnlyAPositiveDecimalMetaint) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> metaint;
  } cases[] = {
      {"16000", 16000},
      {"+8192", 8192},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 16000", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"16\x01", std::nullopt},
      {"1\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_icy_metaint(c.value), c.metaint) << c.value.value_or("<missing>");
  }
}

std::string meta_block(const std::string& text) {
  // Rounds up to 16-byte units, the measure of the length byte: the 18 bytes of
  // "StreamTitle='One';" give 2 units, so 14 NULs follow the text. The text may have at most 4080
  // bytes, or the count no longer fits the byte.
  const std::size_t units = (text.size() + 15) / 16;
  std::string out(1, static_cast<char>(units));
  out += text;
  out.append(units * 16 - text.size(), '\0');
  return out;
}

// Audio of `metaint` bytes before each block.
std::string stream_of(std::size_t metaint, const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    out.append(metaint, '\x55');
    out += b;
  }
  return out;
}

// The piece size must not be 0, or the loop never advances. Each part dies with its iteration, so
// the framer has to keep its own copy of a block cut between two calls.
std::vector<Title> feed_in_pieces(std::size_t metaint, const std::string& stream, std::size_t piece) {
  std::vector<Title> seen;
  IcyFramer framer(metaint, [&](const Title& t) { seen.push_back(t); });
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string part = stream.substr(at, piece);
    framer.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
  }
  return seen;
}

TEST(RadioTitle, FramingReportsChangesHoweverTheBodyIsSplit) {
  const std::string stream = stream_of(
      32, {meta_block("StreamTitle='One';"), std::string(1, '\0'), meta_block("StreamTitle='One';"),
           meta_block("StreamUrl='no title here';"), meta_block("StreamTitle='Two';StreamUrl='';"),
           meta_block("StreamTitle='';"), meta_block("StreamTitle='Three';")});
  // The zero-length block, the repeated One and the block with only StreamUrl report nothing. The
  // blank title after Two does report nullopt, so a missing field and an emptied one differ here.
  const std::vector<Title> expected = {"One", "Two", std::nullopt, "Three"};
  // Pieces of 1 put every length byte at a piece start; 33 splits right after
  // it; 7 and 4096 cut blocks in their middles or not at all.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{4096}}) {
    EXPECT_EQ(feed_in_pieces(32, stream, piece), expected) << "pieces of " << piece;
  }
}

TEST(RadioTitle, ReplacesInvalidUtf8AndHandlesTheLargestBlock) {
  // A lone E9 byte is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  std::string text = "StreamTitle='Caf\xe9';";
  EXPECT_EQ(feed_in_pieces(8, stream_of(8, {meta_block(text)}), 5), std::vector<Title>{"Caf\xef\xbf\xbd"});

  const std::string longest = "StreamTitle='" + std::string(4000, 'x') + "';";
  // Built by hand because meta_block would give these 4015 bytes only 251 units; 255 is the
  // largest length byte, read wrongly if taken as signed.
  std::string block(1, static_cast<char>(255));
  block += longest;
  block.append(255 * 16 - longest.size(), '\0');
  EXPECT_EQ(feed_in_pieces(3, stream_of(3, {block}), 1000), std::vector<Title>{std::string(4000, 'x')});
}

} // namespace
} // namespace vorn
