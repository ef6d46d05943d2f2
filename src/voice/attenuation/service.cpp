#include "voice/attenuation/service.h"

#include <sys/stat.h>

#include <chrono>

#include "vorn/core/threads.h"

namespace vorn::attenuation {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 800ms;
constexpr auto kAppsWait = 5s;
constexpr std::string_view kThreadName = "vorn-attenuation";

} // namespace

AttenuationService::AttenuationService(AttenuationLaunch launch) : launch_(std::move(launch)) {}

std::optional<AttenuationSender> AttenuationService::ensure_worker(
    const std::optional<std::filesystem::path>& data_dir) {
  std::lock_guard lock(mutex_);
  if (sender_) return sender_;
  if (!data_dir) return std::nullopt;
  auto [sender, receiver] = make_attenuation_channel();
  WorkerEnv env;
  env.journal_path = journal_path_in(*data_dir);
  env.connect = launch_.connect;
  env.clock = launch_.clock;
  env.wall = launch_.wall;
  auto shared_receiver = std::make_shared<AttenuationReceiver>(std::move(receiver));
  const bool started = core::start_named_detached_thread(
      kThreadName, [shared_receiver, env = std::move(env)]() mutable {
        run_attenuation(std::move(*shared_receiver), std::move(env));
      });
  if (!started) return std::nullopt;
  sender_ = std::move(sender);
  return sender_;
}

void AttenuationService::send(AttenuationMessage message) {
  std::optional<AttenuationSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) (void)sender->send(std::move(message));
}

void AttenuationService::configure(const std::optional<std::filesystem::path>& data_dir, Config config) {
  std::optional<AttenuationSender> sender;
  if (config.enabled) {
    sender = ensure_worker(data_dir);
  } else {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) (void)sender->send(message::Configure{std::move(config)});
}

void AttenuationService::start_if_journal(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return;
  struct stat metadata {};
  if (::stat(journal_path_in(*data_dir).c_str(), &metadata) != 0) return;
  (void)ensure_worker(data_dir);
}

void AttenuationService::stop() {
  std::optional<AttenuationSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (!sender) return;
  auto [reply, acknowledged] = core::make_reply<std::monostate>();
  if (!sender->send(message::Stop{std::move(reply)})) return;
  (void)acknowledged.wait_for(kStopWait);
}

const std::shared_ptr<AttenuationService>& process_attenuation() {
  static const auto service = std::make_shared<AttenuationService>();
  return service;
}

AppsResult list_attenuation_apps(const AttenuationSender& sender) {
  auto [reply, answer] = core::make_reply<AppsResult>();
  if (!sender.send(message::Apps{std::move(reply)})) return core::unexpected(std::string(kNotRunningText));
  auto result = answer.wait_for(kAppsWait);
  if (!result) return core::unexpected(std::string(kListingTooLongText));
  return std::move(result).value();
}

} // namespace vorn::attenuation
