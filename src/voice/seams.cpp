#include "voice/seams.h"

#include <filesystem>
#include <optional>

#include "voice/attenuation/service.h"

namespace vorn {

void attenuation_end() { attenuation::process_attenuation()->send(attenuation::message::End{}); }

void attenuation_signal(bool speaking) {
  attenuation::process_attenuation()->send(attenuation::message::Signal{speaking});
}

void start_attenuation(const shell::App& app) {
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.path().app_data_dir()) data_dir = dir.value();
  attenuation::process_attenuation()->start_if_journal(data_dir);
}

void stop_attenuation() { attenuation::process_attenuation()->stop(); }

} // namespace vorn
