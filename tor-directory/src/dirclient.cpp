/*
 * Turns a directory request into HTTP/1.0 text, sends it to a cache over a new TCP connection, and
 * turns the bytes that come back into a status and a decoded body. fetch takes the next cache in
 * rotation and builds the text with request_text, fetch_path sends a path given by the caller, and
 * both go through exchange, which reads until the peer closes and then calls parse_http_response.
 * With no usable HTTP header the result is a DirRequestFailure; once a header has parsed, later
 * trouble is stored in the response's error beside the status. mutex_ covers the rotation and
 * connection counters and is released before any co_await.
 */
#include "vorn/tor_directory/dirclient.h"

#include <array>
#include <ctime>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "vorn/core/base64.h"
#include "vorn/core/text.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {

namespace {

namespace asio = boost::asio;

// An HTTP date (RFC 9110's IMF-fixdate) in English whatever the process's
// locale: strftime's day and month names follow it once GTK has set one.
std::string http_date(SystemTime when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // HTTP dates carry whole seconds, so any fraction is dropped before the conversion.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(when));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124, tm_mon 0, tm_mday 1 prints as
  // "Mon, 01 Jan 2024 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday % 7)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon % 12)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string out = hex_encode(bytes);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, and plain char may be signed.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Serves both "deflate" and "gzip" bodies. Output grows one buffer at a time, so a small body that
// expands hugely is stopped soon after it passes max_body. An empty body is an error, since
// inflate never reaches the end of a stream.
core::Expected<std::string, std::string> inflate_zlib(std::string_view in, std::size_t max_body) {
  z_stream zs{};
  // 15 is the largest window size, and adding 32 makes zlib detect a zlib or gzip header by
  // itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return core::unexpected(std::string("zlib init failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out is the space left over, so a call that leaves 60000 of the 65536 bytes unused has
    // produced 5536.
    out.append(buf, sizeof buf - zs.avail_out);
    // Overwriting rc ends the loop and also fails the check after it, even when this same chunk
    // finished the stream.
    if (out.size() > max_body) rc = Z_MEM_ERROR;
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // Success needs the end-of-stream marker, not just used-up input. Bytes that follow the marker
  // are ignored.
  if (rc != Z_STREAM_END) return core::unexpected(std::string("bad or truncated deflate body"));
  return out;
}

core::Expected<std::string, std::string> decode_zstd(std::string_view in, std::size_t max_body) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  // Starting at a non-zero value forces one pass for an empty body, which then fails as truncated
  // instead of being returned as an empty document.
  std::size_t rc = 1;
  // rc is 0 once a frame is fully decoded and flushed. The loop goes on while input remains, so
  // several frames in a row are joined into one output.
  while (input.pos < input.size || rc != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) break;
    out.append(buf.data(), output.pos);
    // No output and no input left means nothing more can happen. If rc is still non-zero at that
    // point the frame was cut short, and the check below rejects it.
    if (out.size() > max_body || (output.pos == 0 && input.pos == input.size)) break;
  }
  ZSTD_freeDStream(ds);
  if (ZSTD_isError(rc) || rc != 0 || out.size() > max_body) {
    return core::unexpected(std::string("bad or truncated zstd body"));
  }
  return out;
}

core::Expected<std::string, std::string> decode_lzma(std::string_view in, std::size_t max_body) {
  lzma_stream ls = LZMA_STREAM_INIT;
  // The decoder recognises both .xz and .lzma data. 256u << 20 caps its memory at 256 MiB; a
  // stream that needs more ends the loop with an error code.
  if (lzma_auto_decoder(&ls, 256u << 20, 0) != LZMA_OK) return core::unexpected(std::string("lzma init failed"));
  ls.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  ls.avail_in = in.size();
  std::string out;
  std::uint8_t buf[65536];
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) {
    ls.next_out = buf;
    ls.avail_out = sizeof buf;
    // The whole input is already in memory, so each call can pass LZMA_FINISH. When a cut-off
    // stream allows no more progress, liblzma returns LZMA_BUF_ERROR and the loop ends.
    rc = lzma_code(&ls, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - ls.avail_out);
    if (out.size() > max_body) break;
  }
  lzma_end(&ls);
  if (rc != LZMA_STREAM_END || out.size() > max_body) {
    return core::unexpected(std::string("bad or truncated lzma body"));
  }
  return out;
}

} // namespace

// Builds the path by request type. Lists keep the order they are given in, and an empty list
// yields just the prefix, so callers should pass at least one id.
std::string request_path(const DirRequest& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DirRequest::Consensus>) {
          return r.flavor == ConsensusFlavor::microdesc ? "/tor/status-vote/current/consensus-microdesc"
                                                        : "/tor/status-vote/current/consensus";
        } else if constexpr (std::is_same_v<R, DirRequest::AuthCerts>) {
          std::string path = "/tor/keys/fp-sk/";
          for (std::size_t i = 0; i < r.keys.size(); ++i) {
            if (i) path += '+';
            // Each certificate is named by an identity and signing key pair, so two of them give
            // "ID1-SK1+ID2-SK2".
            path += upper_hex(r.keys[i].id_fingerprint) + "-" + upper_hex(r.keys[i].sk_fingerprint);
          }
          return path;
        } else if constexpr (std::is_same_v<R, DirRequest::Microdescs>) {
          std::string path = "/tor/micro/d/";
          for (std::size_t i = 0; i < r.digests.size(); ++i) {
            // The separator is '-' here because '+' belongs to the standard base64 alphabet and
            // could not be told apart from a digest character.
            if (i) path += '-';
            // The '=' padding is stripped: a 32-byte digest encodes to 44 characters, of which 43
            // are sent.
            std::string b64 = core::base64_encode(std::span<const std::uint8_t>(r.digests[i]));
            while (!b64.empty() && b64.back() == '=') b64.pop_back();
            path += b64;
          }
          return path;
        } else {
          // This branch takes whatever type is left, so a new request type with a digests member
          // would compile and be asked for as server descriptors unless it gets its own branch.
          std::string path = "/tor/server/d/";
          for (std::size_t i = 0; i < r.digests.size(); ++i) {
            if (i) path += '+';
            path += upper_hex(r.digests[i]);
          }
          return path;
        }
      },
      request.value);
}

// HTTP/1.0 keeps the answer free of chunked coding and lets the closing connection mark its end.
// The reader depends on that, as it looks at neither Content-Length nor Transfer-Encoding.
std::string request_text(const DirRequest& request, std::string_view host) {
  std::string text = "GET " + request_path(request) + " HTTP/1.0\r\nHost: " + std::string(host) +
                     "\r\nAccept-Encoding: x-zstd, x-tor-lzma, deflate, identity\r\n";
  if (const auto* c = std::get_if<DirRequest::Consensus>(&request.value)) {
    if (c->last_consensus_date) text += "If-Modified-Since: " + http_date(*c->last_consensus_date) + "\r\n";
    // Naming the consensuses already held lets the cache answer with a diff against one of them,
    // so the body may be a diff instead of a full document.
    if (!c->held_digests.empty()) {
      text += "X-Or-Diff-From-Consensus: ";
      for (std::size_t i = 0; i < c->held_digests.size(); ++i) {
        if (i) text += ", ";
        text += hex_encode(c->held_digests[i]);
      }
      text += "\r\n";
    }
  }
  return text + "\r\n";
}

// head and body are views into raw, which must stay alive for the call; the response gets its own
// copy of the body. The header decides between failure and response: after it has parsed, a bad
// body only sets error, so the caller still learns the status.
DirFetchOutcome parse_http_response(std::string_view raw, std::size_t max_body) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return core::unexpected(DirRequestFailure{"truncated HTTP header", {}});
  const std::string_view head = raw.substr(0, head_end);
  const std::string_view body = raw.substr(head_end + 4);
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.0 200" is the shortest accepted line at 12 characters: the space sits at index 8 and
  // the code at 9 to 11. The size test must come first to keep those accesses in range.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return core::unexpected(DirRequestFailure{"bad HTTP status line", {}});
  }
  int status = 0;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return core::unexpected(DirRequestFailure{"bad HTTP status code", {}});
    // For "304" the value goes 3, 30, 304.
    status = status * 10 + (c - '0');
  }
  std::string encoding = "identity";
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  // Lines without a colon are skipped, and if Content-Encoding appears twice the last one wins.
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-encoding") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      encoding = lower(value);
    }
    pos = next + 2;
  }
  DirResponse response;
  response.status = status;
  // Starts as the plain body, so "identity" needs no branch of its own; the branches below replace
  // it.
  core::Expected<std::string, std::string> decoded = std::string(body);
  if (encoding == "deflate" || encoding == "gzip") {
    decoded = inflate_zlib(body, max_body);
  } else if (encoding == "x-zstd") {
    decoded = decode_zstd(body, max_body);
  } else if (encoding == "x-tor-lzma") {
    decoded = decode_lzma(body, max_body);
  } else if (encoding != "identity") {
    decoded = core::unexpected("unknown content encoding " + encoding);
  }
  if (decoded) {
    response.body = std::move(decoded.value());
    // The decoders apply max_body themselves, so this test matters for identity bodies.
    if (response.body.size() > max_body) response.error = "answer too large";
  } else {
    response.error = decoded.error();
  }
  return response;
}

DirPortClient::DirPortClient(std::vector<std::string> caches, core::ClockPtr clock, std::chrono::seconds timeout)
    : caches_(std::move(caches)), clock_(std::move(clock)), timeout_(timeout) {}

asio::awaitable<DirFetchOutcome> DirPortClient::fetch(const DirRequest& request, const netdoc::NetDir*) {
  std::string address;
  {
    // The lock ends with this block, before the network wait. Held across a suspension it would
    // block other fetches and might be released on a different thread.
    std::lock_guard lock(mutex_);
    if (caches_.empty()) co_return core::unexpected(DirRequestFailure{"no directory cache known", {}});
    // With 3 caches, a counter at 5 picks index 2 and moves on to 6. The emptiness test above also
    // prevents a modulo by zero.
    address = caches_[next_++ % caches_.size()];
  }
  co_return co_await exchange(address, request_text(request, address));
}

// The path goes out exactly as given, with none of the conditional consensus headers. The
// coroutine body does not run until awaited, so address and the text behind path must still be
// alive then.
asio::awaitable<DirFetchOutcome> DirPortClient::fetch_path(const std::string& address, std::string_view path) {
  std::string text = "GET " + std::string(path) + " HTTP/1.0\r\nHost: " + address +
                     "\r\nAccept-Encoding: x-zstd, x-tor-lzma, deflate, identity\r\n\r\n";
  auto pending = exchange(address, std::move(text));
  co_return co_await std::move(pending);
}

// address is held by reference and must outlive the whole exchange, while request is moved into
// the coroutine's frame. Both callers keep the address alive by awaiting the result.
asio::awaitable<DirFetchOutcome> DirPortClient::exchange(const std::string& address, std::string request) {
  SourceInfo source;
  source.cache = address;
  {
    std::lock_guard lock(mutex_);
    // This is a label unique to the connection within this client: a count of 4 becomes
    // "dirport-5".
    source.circuit = "dirport-" + std::to_string(++connections_);
  }
  // Splitting at the last colon turns "host:9030" into the name "host" and the port "9030".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return core::unexpected(DirRequestFailure{"bad cache address " + address, {}});
  auto executor = co_await asio::this_coro::executor;
  // The captures are references held in the lambda object, and the coroutine reaches them through
  // it. exchange_once must therefore stay a named local that outlives the await below; a temporary
  // lambda would leave them dangling.
  auto exchange_once = [&]() -> asio::awaitable<std::pair<std::string, std::optional<std::string>>> {
    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(address.substr(0, colon), address.substr(colon + 1),
                                                     asio::use_awaitable);
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string raw;
    char buf[65536];
    for (;;) {
      // Read errors arrive in ec instead of being thrown, so the bytes already received are kept.
      // Failures to resolve, connect or write do throw and are handled by the catch below.
      boost::system::error_code ec;
      auto n = co_await socket.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
      raw.append(buf, n);
      if (ec == asio::error::eof) co_return std::pair{raw, std::optional<std::string>()};
      if (ec) co_return std::pair{raw, std::optional<std::string>(ec.message())};
      // The extra 65536 bytes leave room for the header. This limits the bytes as sent;
      // parse_http_response applies the limit to the decoded size.
      if (raw.size() > kMaxBody + 65536) co_return std::pair{raw, std::optional<std::string>("answer too large")};
    }
  };
  std::pair<std::string, std::optional<std::string>> got;
  try {
    // One timeout covers resolving, connecting, writing and reading together.
    auto pending_timed = core::with_timeout(*clock_, timeout_, exchange_once());
    auto timed = co_await std::move(pending_timed);
    if (!timed) co_return core::unexpected(DirRequestFailure{"directory request timed out", source});
    got = std::move(timed.value());
  } catch (const boost::system::system_error& e) {
    // An aborted operation is rethrown so that cancelling reaches the caller instead of looking
    // like a failing cache.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return core::unexpected(DirRequestFailure{e.code().message(), source});
  }
  auto parsed = parse_http_response(got.first, kMaxBody);
  // The parser does not know where the bytes came from, so its failure is rebuilt with the source
  // attached.
  if (!parsed) co_return core::unexpected(DirRequestFailure{parsed.error().message, source});
  parsed.value().source = source;
  // A parsing or decoding error takes precedence; a read error is recorded only if the answer
  // otherwise looked complete.
  if (got.second && !parsed.value().error) parsed.value().error = got.second;
  co_return parsed;
}

} // namespace vorn::tor_directory
