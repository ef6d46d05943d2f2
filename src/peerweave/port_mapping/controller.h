#pragma once

// Router port mapping: asks the LAN router to forward one external UDP port to
// a local socket (PCP first, then NAT-PMP, then UPnP IGD), keeps the mapping
// renewed at half its lifetime while its owner wants it, and deletes it when
// the owner drops the handle, the router changes or a renewal fails. Every
// mapping is a lease file before the router is asked and again after each
// grant, so the first clean-up of the next process withdraws what a crash
// left behind.
//
// Nothing here produces text: every failure is "no mapping" and the owner goes
// on without one.
//
// Thread-safety: a PortMapper may be used from any thread; its coroutines run
// on the executor they are awaited on, its own tasks (renewals, NAT-PMP
// expiries) on the executor given at creation, and file and interface work on
// a small blocking pool of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "peerweave/port_mapping/leases.h"
#include "peerweave/port_mapping/router_io.h"
#include "vorn/core/clock.h"
#include "vorn/core/semaphore.h"
#include "vorn/core/watch.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::size_t kMappingPermits = 8;
inline constexpr std::size_t kCleanupParallelism = 8;
inline constexpr std::chrono::seconds kCleanupBudget{4};

// Until when a mapping is known to hold; written by its renewal task.
struct ExpiryCell {
  mutable std::mutex mutex;
  std::optional<core::Clock::time_point> until;
};
// True only while the cell holds an instant later than now.
[[nodiscard]] bool deadline_not_reached(const ExpiryCell& cell, const core::Clock& clock);

// The owner's handle of one live mapping. Dropping it ends the mapping: the
// renewal task wakes, clears the expiry cell and deletes the mapping.
class [[nodiscard]] MappedPort {
 public:
  MappedPort(SocketV4 external, std::shared_ptr<ExpiryCell> expiry, core::WatchSender<bool> stop);
  MappedPort(MappedPort&& other) noexcept;
  MappedPort& operator=(MappedPort&& other) noexcept;
  ~MappedPort();

  [[nodiscard]] SocketV4 external() const { return external_; }
  [[nodiscard]] const std::shared_ptr<ExpiryCell>& expiry() const { return expiry_; }

 private:
  SocketV4 external_;
  std::shared_ptr<ExpiryCell> expiry_;
  std::optional<core::WatchSender<bool>> stop_;
};

struct NoAnswer {
  bool operator==(const NoAnswer&) const = default;
};
using MappingResult = std::variant<Granted, Refused, NoAnswer>;

struct PortMapperDeps {
  boost::asio::any_io_executor executor;  // where renewal and expiry tasks run
  core::ClockPtr clock;                   // renewal waits, expiry cells, the clean-up budget
  NetSnapshotPtr net;
  std::function<std::uint64_t()> unix_now;  // whole seconds since 1970, 0 before it
  std::uint16_t router_port = kRouterControlPort;
};

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  [[nodiscard]] static std::shared_ptr<PortMapper> create(PortMapperDeps deps);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // A mapping of `local` (a private or link-local address and non-zero port),
  // or none. Without a lease directory nothing is attempted.
  [[nodiscard]] boost::asio::awaitable<std::optional<MappedPort>> map_port(std::optional<std::filesystem::path> lease_dir,
                                                                           StillWanted still_wanted, SocketV4 local);

  // Withdraws the leases an earlier run left; the body runs once per mapper,
  // concurrent callers wait for it, later callers return at once.
  [[nodiscard]] boost::asio::awaitable<void> clean_stale_leases(std::filesystem::path lease_dir);

  [[nodiscard]] boost::asio::awaitable<std::optional<Router>> find_router(Ipv4 local);
  [[nodiscard]] boost::asio::awaitable<MappingResult> request_mapping(const PortLease& lease,
                                                                      const StillWanted& still_wanted);
  // True when the mapping is known gone and its lease file removed.
  [[nodiscard]] boost::asio::awaitable<bool> delete_mapping(const PortLease& lease, std::filesystem::path lease_dir);
  // The same; once `abandoned` is set the lease file is left in place.
  [[nodiscard]] boost::asio::awaitable<bool> delete_mapping(PortLease lease, std::filesystem::path lease_dir,
                                                            std::shared_ptr<const std::atomic<bool>> abandoned);

  [[nodiscard]] std::size_t free_permits() const { return permits_.available(); }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return deps_.executor; }

 private:
  explicit PortMapper(PortMapperDeps deps);

  enum class Outcome { mapped, try_next, stop };
  struct Established {
    Outcome outcome = Outcome::stop;
    std::optional<MappedPort> port;
  };

  [[nodiscard]] PortLease new_lease_record(const Router& router, SocketV4 local, Protocol protocol) const;
  [[nodiscard]] boost::asio::awaitable<Established> establish_mapping(PortLease record, std::filesystem::path dir,
                                                                      StillWanted still_wanted);
  // Holds `self`: the task outlives every caller's reference.
  [[nodiscard]] boost::asio::awaitable<void> renew_mapping(std::shared_ptr<PortMapper> self, PortLease record, std::filesystem::path dir,
                                                           StillWanted still_wanted, std::shared_ptr<ExpiryCell> expiry,
                                                           core::WatchReceiver<bool> stop, std::uint32_t lifetime);
  [[nodiscard]] boost::asio::awaitable<std::optional<PcpMapAnswer>> pcp_map(const PortLease& lease,
                                                                           const StillWanted& still_wanted,
                                                                           std::uint32_t lifetime);
  [[nodiscard]] boost::asio::awaitable<MappingResult> request_upnp(const PortLease& lease,
                                                                   const StillWanted& still_wanted);
  [[nodiscard]] boost::asio::awaitable<bool> delete_upnp(const PortLease& lease);
  [[nodiscard]] boost::asio::awaitable<bool> save(std::filesystem::path dir, PortLease lease);
  [[nodiscard]] boost::asio::awaitable<void> remove_file(std::filesystem::path file);
  void expire_nat_pmp_lease(const PortLease& lease, const std::filesystem::path& dir);
  [[nodiscard]] std::uint64_t unix_now() const { return deps_.unix_now(); }

  PortMapperDeps deps_;
  boost::asio::thread_pool blocking_{2};
  core::Semaphore permits_{kMappingPermits};
  std::mutex cleanup_mutex_;
  bool cleanup_started_ = false;
  core::WatchSender<bool> cleanup_done_{false};
};

// Whole seconds of the system clock since 1970 (0 before it).
[[nodiscard]] std::uint64_t system_unix_seconds();

// The process's mapper on a thread of its own, with the kernel's network
// tables and the real clocks; made on first use.
[[nodiscard]] std::shared_ptr<PortMapper> process_port_mapper();

// The start-up clean-up on the process's mapper; blocks until it has run.
void run_stale_lease_cleanup(const std::filesystem::path& lease_dir);

} // namespace vorn::peerweave::port_mapping
