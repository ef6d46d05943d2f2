// livekit_room_crowd: the loopback room service, or a crowd of our room
// clients, in a process of its own, so that a test or benchmark can read the
// service's threads, processor time and memory (or a participant's) apart,
// and so that no one process decodes the whole crowd's sound.
//
//   livekit_room_crowd serve KEY SECRET
//     prints "url ws://127.0.0.1:PORT" and serves until its standard input
//     closes. Each line "memory" it reads is answered with "memory" and its
//     RssAnon in kB (the allocator's free pages handed back first), each
//     "transceivers ROOM IDENTITY" with "transceivers" and the count of that
//     participant's subscriber transceivers (-1 when it has none). "hold
//     STAGE" (none, join_response, publisher_answer, unread_close,
//     unanswered_resume, publication_answer, unread_publication:
//     RoomService::hold) is answered "holding STAGE", "held" with "held" and
//     how many participants were held so far.
//   livekit_room_crowd join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]
//     joins COUNT participants PREFIX0, PREFIX1, … one after another, each
//     publishing a tone and waiting up to PUBLISH_WAIT_S (30 unless given)
//     for the answer; prints "published COUNT slowest MS" (the longest wait
//     for an answer, in milliseconds) and stays until its standard input
//     closes. Each line "tally" it reads is answered with "tally " and what
//     each participant hears (crowd::hearings_text), the sounding counted
//     since the previous tally. A join or publication that fails prints
//     "failed IDENTITY: TEXT" on both outputs and ends the process. A
//     subscribed track that carried no tone for 30 s is named once on the
//     standard error.
//   livekit_room_crowd flood KEY SECRET OWNER
//     serves as "serve" does (prints "url ws://127.0.0.1:PORT") for OWNER,
//     who joins room "lobby" from another process, and floods OWNER with
//     data packets from a flooder ("mallory") while a witness ("wendy") that
//     reads its events tells when they have passed. "join" (once OWNER is
//     in) joins the two and sends probes until the witness hears one and the
//     service has queued one for OWNER; answered "joined ok", or "joined "
//     and what failed. Each "flood COUNT SIZE" sends COUNT reliable packets
//     of SIZE bytes on topic "flood", at the pace the witness takes them in
//     and the service hands them on to OWNER, and is answered once the
//     witness heard the last one and the service holds no byte for OWNER
//     (or two minutes passed) with "flooded HEARD QUEUED": the packets of
//     this flood the witness heard and the service queued for OWNER. The
//     process ends when its standard input closes.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/media_bindings/audio.h"
#include "process_figures.h"
#include "room_crowd.h"

namespace {

using namespace std::chrono_literals;
namespace crowd = vorn::livekit_room::crowd;
namespace lk = vorn::livekit_room;
using vorn::livekit_room::RoomEventType;

std::optional<vorn::livekit_room::loopback::ServiceHold> hold_stage(const std::string& name) {
  using vorn::livekit_room::loopback::ServiceHold;
  static const std::map<std::string, ServiceHold> kStages = {
      {"none", ServiceHold::none},
      {"join_response", ServiceHold::join_response},
      {"publisher_answer", ServiceHold::publisher_answer},
      {"unread_close", ServiceHold::unread_close},
      {"unanswered_resume", ServiceHold::unanswered_resume},
      {"publication_answer", ServiceHold::publication_answer},
      {"unread_publication", ServiceHold::unread_publication},
  };
  const auto found = kStages.find(name);
  if (found == kStages.end()) return std::nullopt;
  return found->second;
}

int join(const std::vector<std::string>& args) {
  const std::string& url = args[1];
  const std::size_t count = std::stoul(args[6]);
  const std::chrono::seconds publish_wait(args.size() > 7 ? std::stoul(args[7]) : 30);
  std::vector<crowd::Member> members;
  std::chrono::milliseconds slowest{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string identity = args[5] + std::to_string(i);
    const auto token = crowd::token(args[2], args[3], args[4], identity);
    const auto start = std::chrono::steady_clock::now();
    auto member = crowd::join_and_publish(url, token, publish_wait);
    if (!member) {
      // On both outputs: the reader of the standard output waits for
      // "published" only, and the standard error reaches the test's log.
      std::cout << "failed " << identity << ": " << member.error() << std::endl;
      std::cerr << "livekit_room_crowd: " << identity << ": " << member.error() << std::endl;
      for (auto& joined : members) joined.room->close();
      return 1;
    }
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    members.push_back(std::move(*member));
  }
  {
    crowd::Ears ears(members);
    std::cout << "published " << count << " slowest " << slowest.count() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "tally") std::cout << "tally " << crowd::hearings_text(ears.tally()) << std::endl;
    }
  }
  for (auto& member : members) member.room->close();
  return 0;
}

// The flooder and the witness of `flood`, and the service they pass through.
class Flood {
 public:
  Flood(vorn::livekit_room::loopback::RoomService& service, std::string key, std::string secret, std::string owner)
      : service_(service), key_(std::move(key)), secret_(std::move(secret)), owner_(std::move(owner)) {}
  ~Flood() {
    if (flooder_) flooder_->close();
    if (witness_) witness_->close();
  }

  // Empty when both are in and data reaches the witness and the owner's channel.
  std::string join() {
    auto witness = lk::Room::connect(service_.url(), token("wendy"), lk::testing::loopback_options());
    if (!witness) return "wendy: " + witness.error();
    witness_ = std::move(*witness);
    auto flooder = lk::Room::connect(service_.url(), token("mallory"), lk::testing::loopback_options());
    if (!flooder) return "mallory: " + flooder.error();
    flooder_ = std::move(*flooder);
    // Until both hear one, the data channels may still be opening.
    const std::vector<std::uint8_t> probe{'p'};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)flooder_->publish_data(probe, true, "probe", {});
      const bool heard =
          lk::testing::wait_for_event(*witness_, RoomEventType::data_received, "mallory", 200ms).has_value();
      if (heard && queued_for_owner().value_or(0) > 0) {
        while (witness_->next_event(0ms)) {
        }
        return {};
      }
      // The owner's channel is still opening: one probe each look at it.
      if (heard) (void)witness_->next_event(50ms);
    }
    return "no probe reached the witness and the owner";
  }

  // The packets of this flood the witness heard and the service queued for the owner.
  std::pair<std::uint64_t, std::uint64_t> flood(std::size_t count, std::size_t size) {
    const std::vector<std::uint8_t> packet(size, 0x5A);
    const std::uint64_t queued_before = queued_for_owner().value_or(0);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::uint64_t sent = 0;
    std::uint64_t heard = 0;
    std::uint64_t next_check = 0;
    while (heard < count && std::chrono::steady_clock::now() < deadline) {
      // At most a round ahead of the witness, and each round only once the
      // service holds less than a round's bytes for the owner: its channel to
      // a slow owner never fills (the service drops what it cannot queue).
      bool may_send = sent < count && sent - heard < kRound;
      if (may_send && sent >= next_check) {
        may_send = buffered_for_owner() <= kRound * size;
        if (may_send) next_check = sent + kRound;
      }
      const bool queued = may_send && flooder_->publish_data(packet, true, "flood", {});
      sent += queued;
      const auto wait = queued ? 0ms : 10ms;
      while (auto event = witness_->next_event(wait)) {
        heard += event->type == RoomEventType::data_received && event->text == "flood";
        if (wait == 0ms || heard == count) break;
      }
    }
    // Then until the service has handed the owner's share on.
    while (std::chrono::steady_clock::now() < deadline) {
      const auto relayed = service_.data_relayed_to("lobby", owner_);
      if (!relayed || (relayed->packets - queued_before >= count && relayed->buffered_bytes == 0)) break;
      std::this_thread::sleep_for(10ms);
    }
    return {heard, queued_for_owner().value_or(0) - queued_before};
  }

 private:
  static constexpr std::uint64_t kRound = 256;

  std::string token(const std::string& identity) const {
    return lk::make_access_token(lk::testing::join_claims(key_, identity), secret_);
  }
  std::optional<std::uint64_t> queued_for_owner() const {
    const auto relayed = service_.data_relayed_to("lobby", owner_);
    return relayed ? std::optional(relayed->packets) : std::nullopt;
  }
  std::uint64_t buffered_for_owner() const {
    const auto relayed = service_.data_relayed_to("lobby", owner_);
    return relayed ? relayed->buffered_bytes : 0;
  }

  vorn::livekit_room::loopback::RoomService& service_;
  std::string key_;
  std::string secret_;
  std::string owner_;
  lk::RoomPtr witness_;
  lk::RoomPtr flooder_;
};

int flood(const std::vector<std::string>& args) {
  vorn::livekit_room::loopback::RoomServiceOptions options;
  options.api_key = args[1];
  options.api_secret = args[2];
  vorn::livekit_room::loopback::RoomService service(options);
  Flood flood(service, args[1], args[2], args[3]);
  std::cout << "url " << service.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "join") {
      const auto failure = flood.join();
      std::cout << "joined " << (failure.empty() ? "ok" : failure) << std::endl;
    } else if (command == "flood") {
      std::size_t count = 0;
      std::size_t size = 0;
      words >> count >> size;
      const auto [heard, queued] = flood.flood(count, size);
      std::cout << "flooded " << heard << " " << queued << std::endl;
    }
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    vorn::livekit_room::loopback::RoomServiceOptions options;
    options.api_key = args[1];
    options.api_secret = args[2];
    vorn::livekit_room::loopback::RoomService service(options);
    std::cout << "url " << service.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      std::string room;
      std::string identity;
      words >> command >> room >> identity;
      if (command == "memory") {
        std::cout << "memory " << vorn::testing::own_rss_anon_kib() << std::endl;
      } else if (command == "transceivers") {
        const auto count = service.subscriber_transceivers(room, identity);
        std::cout << "transceivers " << (count ? static_cast<long>(*count) : -1L) << std::endl;
      } else if (command == "hold") {
        // The word after "hold" was read as `room`.
        if (const auto stage = hold_stage(room)) {
          service.hold(*stage);
          std::cout << "holding " << room << std::endl;
        } else {
          std::cout << "holding nothing: no stage " << room << std::endl;
        }
      } else if (command == "held") {
        std::cout << "held " << service.held() << std::endl;
      }
    }
    return 0;
  }
  if ((args.size() == 7 || args.size() == 8) && args[0] == "join") return join(args);
  if (args.size() == 4 && args[0] == "flood") return flood(args);
  std::cerr << "usage: livekit_room_crowd serve KEY SECRET | join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]"
               " | flood KEY SECRET OWNER\n";
  return 2;
}
