#include "mini_browser/opener_worker.h"

#include <algorithm>

#include <vorn/core/text.h>

#include "vorn/core/utf8.h"

#include "mini_browser/open_in_browser.h"
#include "mini_browser/system_opener.h"

namespace vorn {

namespace {

constexpr std::size_t kMaxLinkBytes = 4096;
constexpr std::string_view kStoreHost = "https://store.steampowered.com/";
constexpr std::string_view kCommunityHost = "https://steamcommunity.com/";

bool space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Bounded, valid UTF-8, with no white space or control character anywhere.
bool clean_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxLinkBytes) return false;
  while (!text.empty()) {
    auto scalar = core::decode_utf8_scalar(text);
    if (!scalar || space_or_control(scalar->value)) return false;
    text.remove_prefix(scalar->length);
  }
  return true;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool made_of(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

OpenerWorker::Outcome open_in_browser_of(const std::string& url, const core::ChildEnvInputs& inputs,
                                         const shell::App* app) {
  return open_in_browser(app, url, inputs);
}

} // namespace

bool classify_store_url(std::string_view url) {
  if (url.size() > kMaxLinkBytes || url.size() < 8 || core::ascii_lowercase(url.substr(0, 8)) != "steam://" || !clean_text(url)) {
    return false;
  }
  std::string_view body = url.substr(8);
  if (body.ends_with('/')) body.remove_suffix(1);
  const auto slash = body.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string command = core::ascii_lowercase(body.substr(0, slash));
  const std::string_view rest = body.substr(slash + 1);
  if (command == "run" || command == "store" || command == "rungameid") return digits(rest);
  if (command == "joinlobby") {
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
      const auto end = rest.find('/', start);
      if (!digits(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
        return false;
      }
      ++parts;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return parts == 2 || parts == 3;
  }
  if (command == "connect") {
    const auto cut = rest.find('/');
    const std::string_view address = rest.substr(0, cut);
    if (address.empty() || !made_of(address, "-.:[]_")) return false;
    return cut == std::string_view::npos || made_of(rest.substr(cut + 1), "-._");
  }
  if (command == "openurl") return rest.starts_with(kStoreHost) || rest.starts_with(kCommunityHost);
  return false;
}

bool is_openable_link(std::string_view url) {
  if (mini_browser::is_http_url(url)) return clean_text(url);
  return classify_store_url(url);
}

OpenerWorker::OpenerWorker(Inputs inputs, Open open, std::size_t capacity)
    : inputs_(std::move(inputs)), open_(open ? std::move(open) : Open(open_in_browser_of)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

OpenerWorker::~OpenerWorker() {
  std::deque<Job> left;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
  for (auto& job : left) job.done(core::unexpected(std::string("the application is closing")));
}

bool OpenerWorker::submit(std::string url, Done done, std::optional<shell::App> app) {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(Job{std::move(url), std::move(done), std::move(app)});
  }
  wake_.notify_one();
  return true;
}

void OpenerWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto inputs = inputs_ ? inputs_() : core::ChildEnvInputs{};
    auto outcome = open_(job.url, inputs, job.app ? &*job.app : nullptr);
    if (job.done) job.done(std::move(outcome));
  }
}

} // namespace vorn
