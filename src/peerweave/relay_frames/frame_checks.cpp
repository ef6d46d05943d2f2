#include "peerweave/relay_frames/frame_checks.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "peerweave/update_guard/relay_filters.h"
#include "vorn/core/log.h"

namespace vorn::peerweave {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSafeIntegerLimit = 1ULL << 53;
constexpr std::size_t kMaxMailboxEventBytes = 65536;
constexpr std::size_t kMaxCardRecordBytes = 32768;
constexpr std::size_t kMaxMailboxEventTags = 102;
constexpr std::size_t kMaxCardLookupTags = 131;
constexpr std::size_t kMaxMailboxFilters = 16;
constexpr std::size_t kMaxMailboxFilterEntries = 100;
constexpr std::uint64_t kMaxMailboxLimit = 1000;
constexpr std::size_t kMaxChallengeBytes = 4096;
constexpr std::size_t kMaxSubscriptionIdBytes = 64;
// Every accepted frame nests four deep at most; deeper text is refused before
// parsing so that no hostile frame can exhaust the stack of the writer that
// measures compact sizes.
constexpr int kMaxFrameNesting = 16;
constexpr auto kRepeatedWarningQuiet = std::chrono::seconds(60);

constexpr std::uint64_t kGiftWrap = 1059;
constexpr std::uint64_t kEphemeralGiftWrap = 21059;
constexpr std::uint64_t kDeletion = 5;
constexpr std::uint64_t kAuth = 22242;
constexpr std::uint64_t kRoomMessage = 9339;
constexpr std::uint64_t kAppRecord = 30078;

enum class Ephemeral { allowed, refused };

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxFrameNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The frame as a JSON array whose first element is a string, or nothing.
std::optional<json> parse_frame(std::string_view frame) {
  if (frame.size() > kMaxRelayFrameBytes || !nesting_within_limit(frame)) return std::nullopt;
  json value = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array() || value.empty() || !value[0].is_string()) return std::nullopt;
  return value;
}

bool unsigned_integer(const json& value) { return value.is_number_unsigned(); }

bool safe_integer(const json& value) {
  return unsigned_integer(value) && value.get<std::uint64_t>() < kSafeIntegerLimit;
}

bool unsigned_equal(const json& value, std::uint64_t expected) {
  return unsigned_integer(value) && value.get<std::uint64_t>() == expected;
}

bool hex_string(const json& value, std::size_t length, bool any_case = false) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [any_case](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (any_case && c >= 'A' && c <= 'F');
  });
}

bool lower_hex(const json& value, std::size_t length) { return hex_string(value, length); }

bool digit_string(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool subscription_id(const json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() &&
         value.get_ref<const std::string&>().size() <= kMaxSubscriptionIdBytes;
}

bool pair_tag(const json& tag) { return tag.is_array() && tag.size() == 2 && tag[0].is_string() && tag[1].is_string(); }

const std::string& tag_name(const json& tag) { return tag[0].get_ref<const std::string&>(); }
const json& tag_value(const json& tag) { return tag[1]; }

std::size_t count_named(const json& tags, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(tags.begin(), tags.end(), [name](const json& tag) { return tag_name(tag) == name; }));
}

bool all_pair_tags(const json& tags) { return std::all_of(tags.begin(), tags.end(), pair_tag); }

std::size_t compact_size(const json& value) { return value.dump().size(); }

const json* member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The NIP-01 event shape: seven members of the stated forms, no eighth.
bool event_shape(const json& event) {
  if (!event.is_object() || event.size() != 7) return false;
  const json* id = member(event, "id");
  const json* pubkey = member(event, "pubkey");
  const json* sig = member(event, "sig");
  const json* created_at = member(event, "created_at");
  const json* content = member(event, "content");
  const json* kind = member(event, "kind");
  const json* tags = member(event, "tags");
  return id && lower_hex(*id, 64) && pubkey && lower_hex(*pubkey, 64) && sig && lower_hex(*sig, 128) &&
         created_at && safe_integer(*created_at) && content && content->is_string() && kind &&
         unsigned_integer(*kind) && tags && tags->is_array();
}

bool gift_wrap_tags(const json& tags) {
  if (tags.size() != 3) return false;
  std::size_t p = 0, wrap = 0, expiration = 0;
  for (const auto& tag : tags) {
    const auto& name = tag_name(tag);
    if (name == "p" && lower_hex(tag_value(tag), 64)) ++p;
    else if (name == "vorn-wrap" && lower_hex(tag_value(tag), 32)) ++wrap;
    else if (name == "expiration" && digit_string(tag_value(tag))) ++expiration;
  }
  return p == 1 && wrap == 1 && expiration == 1;
}

bool gift_wrap_deletion(const json& event, const json& tags) {
  if (event["content"] != "") return false;
  if (tags.size() < 2 || tags.size() > kMaxMailboxFilterEntries + 1) return false;
  if (count_named(tags, "k") != 1 || count_named(tags, "e") == 0) return false;
  return std::all_of(tags.begin(), tags.end(), [](const json& tag) {
    return (tag_name(tag) == "k" && tag_value(tag) == "1059") ||
           (tag_name(tag) == "e" && lower_hex(tag_value(tag), 64));
  });
}

bool mailbox_event(const json& event, Ephemeral ephemeral) {
  if (!event_shape(event)) return false;
  if (compact_size(event) > kMaxMailboxEventBytes) return false;
  const json& tags = event["tags"];
  if (tags.size() > kMaxMailboxEventTags || !all_pair_tags(tags)) return false;
  const auto kind = event["kind"].get<std::uint64_t>();
  if (kind == kGiftWrap || (kind == kEphemeralGiftWrap && ephemeral == Ephemeral::allowed)) {
    return gift_wrap_tags(tags);
  }
  if (kind == kDeletion) return gift_wrap_deletion(event, tags);
  return false;
}

bool auth_tags(const json& tags, std::string_view url) {
  if (!tags.is_array() || tags.size() != 2) return false;
  auto relay = [url](const json& tag) { return pair_tag(tag) && tag_name(tag) == "relay" && tag_value(tag) == url; };
  auto challenge = [](const json& tag) {
    if (!pair_tag(tag) || tag_name(tag) != "challenge") return false;
    const auto size = tag_value(tag).get_ref<const std::string&>().size();
    return size >= 1 && size <= kMaxChallengeBytes;
  };
  return (relay(tags[0]) && challenge(tags[1])) || (challenge(tags[0]) && relay(tags[1]));
}

// The AUTH body without the event shape: kind, empty content and the tags.
bool auth_body(const json& event, std::string_view url) {
  if (!event.is_object()) return false;
  const json* kind = member(event, "kind");
  const json* content = member(event, "content");
  const json* tags = member(event, "tags");
  return kind && unsigned_equal(*kind, kAuth) && content && *content == "" && tags && auth_tags(*tags, url);
}

bool optional_hex_list(const json& filter, std::string_view name, bool required) {
  const json* list = member(filter, name);
  if (!list) return !required;
  if (!list->is_array() || list->empty() || list->size() > kMaxMailboxFilterEntries) return false;
  return std::all_of(list->begin(), list->end(), [](const json& v) { return lower_hex(v, 64); });
}

bool mailbox_filter(const json& filter, Ephemeral ephemeral) {
  if (!filter.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kMembers = {"ids", "kinds", "#p", "since", "until", "limit"};
  for (const auto& [key, value] : filter.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) return false;
  }
  const json* kinds = member(filter, "kinds");
  if (!kinds || !kinds->is_array() || kinds->size() != 1) return false;
  const json& kind = (*kinds)[0];
  if (!unsigned_equal(kind, kGiftWrap) &&
      !(ephemeral == Ephemeral::allowed && unsigned_equal(kind, kEphemeralGiftWrap))) {
    return false;
  }
  if (!optional_hex_list(filter, "#p", true) || !optional_hex_list(filter, "ids", false)) return false;
  if (const json* limit = member(filter, "limit")) {
    if (!unsigned_integer(*limit) || limit->get<std::uint64_t>() < 1 || limit->get<std::uint64_t>() > kMaxMailboxLimit) {
      return false;
    }
  }
  for (auto name : {"since", "until"}) {
    if (const json* bound = member(filter, name); bound && !safe_integer(*bound)) return false;
  }
  return true;
}

bool card_lookup_event(const json& event) {
  if (!event.is_object()) return false;
  const json* kind = member(event, "kind");
  const json* content = member(event, "content");
  const json* tags = member(event, "tags");
  if (!kind || !unsigned_equal(*kind, kAppRecord) || !content || !content->is_string() || !tags ||
      !tags->is_array() || tags->empty() || tags->size() > kMaxCardLookupTags) {
    return false;
  }
  for (const auto& tag : *tags) {
    if (!pair_tag(tag)) return false;
    const auto& name = tag_name(tag);
    if (name != "expiration" && name != "d" && name != "l" && name != "s") return false;
  }
  if (count_named(*tags, "d") != 1 || count_named(*tags, "s") != 1 || count_named(*tags, "expiration") != 1) {
    return false;
  }
  const auto lookups = count_named(*tags, "l");
  return lookups == 16 || lookups == 32 || lookups == 64 || lookups == 128;
}

bool card_record_event(const json& event) {
  if (!event.is_object()) return false;
  const json* kind = member(event, "kind");
  const json* content = member(event, "content");
  const json* tags = member(event, "tags");
  if (!kind || !unsigned_equal(*kind, kAppRecord) || !content || !content->is_string() ||
      content->get_ref<const std::string&>().empty() || !tags || !tags->is_array() || tags->size() < 2 ||
      tags->size() > 3) {
    return false;
  }
  if (compact_size(event) > kMaxCardRecordBytes) return false;
  std::size_t d = 0, expiration = 0, topic = 0;
  for (const auto& tag : *tags) {
    if (!pair_tag(tag)) return false;
    const auto& name = tag_name(tag);
    if (name == "d" && hex_string(tag_value(tag), 64, true)) ++d;
    else if (name == "expiration" && digit_string(tag_value(tag))) ++expiration;
    else if (name == "t" && hex_string(tag_value(tag), 32, true)) ++topic;
    else return false;
  }
  return d == 1 && expiration == 1 && topic <= 1;
}

bool room_expiration(const std::string& value) {
  if (value.empty() || value.size() > 16) return false;
  std::size_t start = value[0] == '+' ? 1 : 0;
  if (start == value.size()) return false;
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(start), value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool room_tag(const json& tag, std::optional<std::uint64_t> kind) {
  if (!pair_tag(tag)) return false;
  const auto& name = tag_name(tag);
  const json& value = tag_value(tag);
  if (name == "expiration") return room_expiration(value.get_ref<const std::string&>());
  if (name == "d") return lower_hex(value, 64) || lower_hex(value, 32);
  if (name == "e" || name == "h" || name == "m") return lower_hex(value, 64);
  if (name == "g" || name == "r") return lower_hex(value, 32);
  if (name == "t") return lower_hex(value, 32) || (kind == kAppRecord && lower_hex(value, 64));
  if (name == "k") return value == "9339";
  return false;
}

bool room_event(const json& event) {
  if (!event.is_object()) return false;
  const json* content = member(event, "content");
  const json* tags = member(event, "tags");
  if (!content || !content->is_string() || !tags || !tags->is_array()) return false;
  std::optional<std::uint64_t> kind;
  if (const json* k = member(event, "kind"); k && unsigned_integer(*k)) kind = k->get<std::uint64_t>();
  if (tags->empty() || tags->size() > 3) return false;
  for (const auto& tag : *tags) {
    if (!room_tag(tag, kind)) return false;
  }
  if (!kind) return false;
  auto one = [tags](std::string_view name) { return count_named(*tags, name) == 1; };
  switch (tags->size()) {
    case 1:
      return *kind == kRoomMessage && one("r");
    case 2:
      if (*kind == kRoomMessage) return one("t") && (one("h") || one("expiration"));
      if (*kind == kAppRecord) return one("d") && (one("t") || one("expiration"));
      if (*kind == kDeletion) return one("e") && one("k");
      return false;
    default:
      return *kind == kRoomMessage &&
             ((one("t") && one("g") && one("expiration")) || (one("m") && one("t") && one("expiration")));
  }
}

enum class SocketKind { mailbox, card, room };

bool frame_allowed(std::string_view text, std::string_view url, SocketKind socket) {
  auto frame = parse_frame(text);
  if (!frame) return false;
  const json& f = *frame;
  const auto& verb = f[0].get_ref<const std::string&>();
  if (verb == "CLOSE") return f.size() == 2 && subscription_id(f[1]);
  if (verb == "REQ") {
    if (socket == SocketKind::mailbox) {
      if (f.size() < 3 || f.size() > kMaxMailboxFilters + 2 || !subscription_id(f[1])) return false;
      return std::all_of(f.begin() + 2, f.end(), [](const json& filter) { return mailbox_filter(filter, Ephemeral::allowed); });
    }
    if (f.size() != 3 || !subscription_id(f[1])) return false;
    return socket == SocketKind::card ? beacon_query_filter_allowed(f[2]) : beacon_author_filter_allowed(f[2]);
  }
  if (verb == "EVENT") {
    if (f.size() != 2) return false;
    switch (socket) {
      case SocketKind::mailbox: return mailbox_event(f[1], Ephemeral::allowed);
      case SocketKind::card: return card_lookup_event(f[1]) || card_record_event(f[1]);
      case SocketKind::room: return mailbox_event(f[1], Ephemeral::refused) || room_event(f[1]);
    }
    return false;
  }
  if (verb == "AUTH") {
    if (f.size() != 2) return false;
    if (socket == SocketKind::mailbox) return event_shape(f[1]) && auth_body(f[1], url);
    return auth_body(f[1], url);
  }
  return false;
}

} // namespace

bool mailbox_frame_allowed(std::string_view frame, std::string_view url) {
  return frame_allowed(frame, url, SocketKind::mailbox);
}

bool card_frame_allowed(std::string_view frame, std::string_view url) {
  return frame_allowed(frame, url, SocketKind::card);
}

bool room_frame_allowed(std::string_view frame, std::string_view url) {
  return frame_allowed(frame, url, SocketKind::room);
}

std::string relay_event_label(std::optional<std::uint64_t> kind) {
  return kind ? fmt::format("EVENT kind {}", *kind) : std::string("EVENT");
}

std::string summarize_relay_frame(std::string_view frame) {
  if (frame.size() > kMaxRelayFrameBytes) return "oversize";
  if (!nesting_within_limit(frame)) return "not a frame";
  json value = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return "not a frame";
  if (value.empty() || !value[0].is_string()) return "other";
  const auto& verb = value[0].get_ref<const std::string&>();
  if (verb == "AUTH" || verb == "CLOSE") return verb;
  if (verb == "EVENT") {
    std::optional<std::uint64_t> kind;
    if (value.size() >= 2 && value[1].is_object()) {
      if (const json* k = member(value[1], "kind"); k && unsigned_integer(*k)) kind = k->get<std::uint64_t>();
    }
    return relay_event_label(kind);
  }
  if (verb == "REQ") {
    std::set<std::uint64_t> kinds;
    for (std::size_t i = 2; i < value.size(); ++i) {
      if (!value[i].is_object()) continue;
      const json* list = member(value[i], "kinds");
      if (!list || !list->is_array()) continue;
      for (const auto& kind : *list) {
        if (unsigned_integer(kind)) kinds.insert(kind.get<std::uint64_t>());
      }
    }
    if (kinds.empty()) return "REQ";
    std::string text = "REQ kinds";
    for (auto kind : kinds) text += fmt::format(" {}", kind);
    return text;
  }
  return "other";
}

void RelayWarningSlot::warn(std::string_view label, std::string_view frame) {
  std::string text = fmt::format("{} socket, {}", label, summarize_relay_frame(frame));
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (last_text_ && *last_text_ == text && now >= last_at_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last_at_) < kRepeatedWarningQuiet) {
    return;
  }
  VORN_WARN(kRelayWarningTarget, kRelayWarningMessage, {"what", text});
  last_text_ = std::move(text);
  last_at_ = now;
}

} // namespace vorn::peerweave
