// Encrypted LiveKit data packets as a room opens them: the data packet off the
// data channel, the sealed value inside it opened under the sender's key
// (trying the ratchet window as the room does), and the payload that opened.
// The first byte picks the input. 0: the rest is a data packet from anyone,
// which (with no way to forge the tag) never opens and never breaks the
// cryptor. 1: the rest is a payload sealed under the room's key by a sender,
// which opens to itself, and not at all once one sealed byte or the IV changes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "vorn/livekit_room/signal_codec.h"
#include "vorn/media_bindings/data_cryptor.h"
#include "vorn/media_bindings/key_provider.h"

namespace {

namespace mb = vorn::media_bindings;

constexpr std::string_view kSender = "alice";

struct Room {
  std::shared_ptr<mb::KeyProvider> provider;
  std::unique_ptr<mb::DataCryptor> cryptor;
};

// One key per run: a derivation takes tens of milliseconds. A short window
// keeps the background ratchet derivation the first failure asks for brief.
Room& room() {
  static Room made = [] {
    // A payload with a text field that is not UTF-8 is refused; the library's log line each time is noise.
    google::protobuf::SetLogHandler(nullptr);
    mb::KeyProviderOptions options = mb::room_key_provider_options();
    options.ratchet_window_size = 2;
    auto provider = mb::KeyProvider::create(options).value();
    const std::string material = "a shared room key of the fuzz run";
    if (!provider->set_shared_key(0, std::span(reinterpret_cast<const std::uint8_t*>(material.data()),
                                               material.size()))) {
      std::abort();
    }
    auto cryptor = mb::DataCryptor::create(provider).value();
    return Room{std::move(provider), std::move(cryptor)};
  }();
  return made;
}

// The room's steps for a packet with an encrypted value.
void open_as_the_room(const livekit::DataPacket& packet) {
  const auto& encrypted = packet.encrypted_packet();
  mb::SealedData sealed;
  sealed.iv.assign(encrypted.iv().begin(), encrypted.iv().end());
  sealed.key_index = encrypted.key_index();
  sealed.value.assign(encrypted.encrypted_value().begin(), encrypted.encrypted_value().end());
  auto plain = room().cryptor->decrypt(kSender, sealed);
  if (!plain) return;
  livekit::EncryptedPacketPayload payload;
  if (payload.ParseFromArray(plain->data(), static_cast<int>(plain->size())) && payload.has_user()) {
    (void)payload.user().topic();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto packet = livekit_room::decode_data_packet(bytes);
    if (packet && packet->has_encrypted_packet()) open_as_the_room(*packet);
    return 0;
  }

  auto sealed = room().cryptor->encrypt(kSender, 0, bytes);
  if (!sealed) std::abort();
  livekit::DataPacket packet;
  packet.set_participant_identity(std::string(kSender));
  auto* encrypted = packet.mutable_encrypted_packet();
  encrypted->set_encryption_type(livekit::Encryption::GCM);
  encrypted->set_iv(sealed->iv.data(), sealed->iv.size());
  encrypted->set_key_index(sealed->key_index);
  encrypted->set_encrypted_value(sealed->value.data(), sealed->value.size());
  const std::string wire = livekit_room::encode(packet);
  auto received = livekit_room::decode_data_packet(
      std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  if (!received || !received->has_encrypted_packet()) std::abort();
  open_as_the_room(*received);

  auto opened = room().cryptor->decrypt(kSender, *sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) std::abort();
  // One changed byte of the sealed value (the tag included), then of the IV.
  mb::SealedData changed = *sealed;
  changed.value[bytes.size() % changed.value.size()] ^= 0x01;
  if (room().cryptor->decrypt(kSender, changed)) std::abort();
  changed = *sealed;
  changed.iv[bytes.size() % changed.iv.size()] ^= 0x80;
  if (room().cryptor->decrypt(kSender, changed)) std::abort();
  return 0;
}
