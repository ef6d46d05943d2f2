/*
 * Names consensus flavors, with anything but microdesc given as "ns", and builds a Lifetime only
 * from strictly increasing times, so equal neighbours yield nullopt.
 */
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

std::string_view flavor_name(ConsensusFlavor flavor) {
  return flavor == ConsensusFlavor::microdesc ? "microdesc" : "ns";
}

std::optional<Lifetime> Lifetime::create(SystemTime valid_after, SystemTime fresh_until, SystemTime valid_until) {
  if (!(valid_after < fresh_until && fresh_until < valid_until)) return std::nullopt;
  return Lifetime(valid_after, fresh_until, valid_until);
}

} // namespace vorn::tor_directory
