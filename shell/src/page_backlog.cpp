#include "page_backlog.h"

#include <algorithm>
#include <utility>

namespace vorn::shell::detail {

BacklogTicket::~BacklogTicket() {
  if (flow_) flow_->backlog().release(*flow_, bytes_);
}

PageBacklog::PageBacklog(std::function<void()> trim) : trim_(std::move(trim)) {}

std::shared_ptr<ChannelFlow> PageBacklog::open_flow(std::string webview_label) {
  auto flow = std::make_shared<ChannelFlow>(shared_from_this(), std::move(webview_label));
  std::lock_guard lock(mutex_);
  std::erase_if(flows_, [](const auto& weak) { return weak.expired(); });
  flows_.push_back(flow);
  return flow;
}

std::shared_ptr<BacklogTicket> PageBacklog::hold(const std::shared_ptr<ChannelFlow>& flow, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (flow->gone_) return std::make_shared<BacklogTicket>(nullptr, 0);
    flow->bytes_ += bytes;
    total_ += bytes;
    peak_ = std::max(peak_, total_);
  }
  return std::make_shared<BacklogTicket>(flow, bytes);
}

bool PageBacklog::room_locked(const ChannelFlow& flow) const {
  return flow.gone_ || (flow.bytes_ < kChannelBacklogBytes && total_ < kPageBacklogBytes);
}

bool PageBacklog::has_room(const ChannelFlow& flow) const {
  std::lock_guard lock(mutex_);
  return room_locked(flow);
}

void PageBacklog::when_room(const std::shared_ptr<ChannelFlow>& flow, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!room_locked(*flow)) {
      waiters_.push_back(Waiter{flow, std::move(ready)});
      return;
    }
  }
  ready();
}

PageBacklog::Released PageBacklog::released_locked() {
  Released released;
  auto it = std::stable_partition(waiters_.begin(), waiters_.end(),
                                  [this](const Waiter& waiter) { return !room_locked(*waiter.flow); });
  for (auto taken = it; taken != waiters_.end(); ++taken) released.ready.push_back(std::move(taken->ready));
  waiters_.erase(it, waiters_.end());
  if (total_ == 0) {
    released.trim = peak_ >= kTrimAfterBytes;
    peak_ = 0;
  }
  return released;
}

void PageBacklog::run_released(Released released) {
  for (auto& run : released.ready) run();
  if (released.trim && trim_) trim_();
}

void PageBacklog::release(ChannelFlow& flow, std::size_t bytes) {
  Released released;
  {
    std::lock_guard lock(mutex_);
    if (flow.gone_) return;
    flow.bytes_ -= bytes;
    total_ -= bytes;
    released = released_locked();
  }
  run_released(std::move(released));
}

void PageBacklog::forget(std::string_view webview_label) {
  Released released;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : flows_) {
      auto flow = weak.lock();
      if (!flow || flow->gone_ || flow->label_ != webview_label) continue;
      total_ -= flow->bytes_;
      flow->bytes_ = 0;
      flow->gone_ = true;
    }
    std::erase_if(flows_, [](const auto& weak) {
      auto flow = weak.lock();
      return !flow || flow->gone_;
    });
    released = released_locked();
  }
  run_released(std::move(released));
}

std::size_t PageBacklog::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

} // namespace vorn::shell::detail
