#include "update/plugin.h"

#include <cstdlib>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/core/log.h>
#include <vorn/core/text.h>
#include <vorn/core/whatwg_url.h>
#include <vorn/shell/channel.h>
#include <vorn/shell/resources.h>
#include <vorn/updater/download.h>
#include <vorn/updater/install.h>
#include <vorn/updater/signature.h>

#include "app_context/app_config.h"
#include "update/commands.h"

namespace vorn {

namespace {

using json = nlohmann::json;
using updater::Error;
using updater::ErrorKind;

// The package bytes of one download, owned by the window's resource table.
struct DownloadedBytes {
  std::string bytes;
};

struct ArgError {
  std::string text;
};

[[nodiscard]] std::string arg_error(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(expected);
}

// The JSON argument under `key`, or null when absent or null.
[[nodiscard]] const json* arg(const shell::InvokeRequest& request, std::string_view key) {
  const json* args = request.json();
  if (args == nullptr || !args->is_object()) return nullptr;
  const auto it = args->find(std::string(key));
  if (it == args->end() || it->is_null()) return nullptr;
  return &*it;
}

[[nodiscard]] core::Expected<std::optional<std::uint64_t>, std::string> unsigned_arg(const shell::InvokeRequest& r,
                                                                                      std::string_view command,
                                                                                      std::string_view key, bool u32) {
  const json* value = arg(r, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  if (!value->is_number_unsigned() || (u32 && value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())) {
    return core::unexpected(arg_error(command, key, u32 ? "expected a u32" : "expected a u64"));
  }
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

[[nodiscard]] core::Expected<std::optional<std::vector<std::pair<std::string, std::string>>>, std::string> header_arg(
    const shell::InvokeRequest& r, std::string_view command) {
  const json* value = arg(r, "headers");
  if (value == nullptr) return std::optional<std::vector<std::pair<std::string, std::string>>>{};
  std::vector<std::pair<std::string, std::string>> out;
  if (!value->is_array()) return core::unexpected(arg_error(command, "headers", "expected a sequence"));
  for (const auto& pair : *value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return core::unexpected(arg_error(command, "headers", "expected pairs of strings"));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional(std::move(out));
}

[[nodiscard]] std::optional<std::string> string_arg(const shell::InvokeRequest& r, std::string_view key, bool& bad) {
  const json* value = arg(r, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return value->get<std::string>();
}

[[nodiscard]] std::shared_ptr<shell::ResourceTable> table_of(const shell::InvokeRequest& r) {
  auto* tables = r.app.try_state<shell::ResourceTables>();
  return tables == nullptr ? nullptr : tables->for_window(r.window_label);
}

void answer_error(const shell::Reply& reply, const Error& e) { (void)reply.error(e.display()); }

void check(shell::CommandCall call, const UpdaterStateSource& source) {
  const auto& r = call.request;
  auto headers = header_arg(r, "check");
  if (!headers) return (void)call.reply.error(headers.error());
  auto timeout = unsigned_arg(r, "check", "timeout", false);
  if (!timeout) return (void)call.reply.error(timeout.error());
  bool bad = false;
  const auto proxy = string_arg(r, "proxy", bad);
  if (bad) return (void)call.reply.error(arg_error("check", "proxy", "expected a string"));
  const auto target = string_arg(r, "target", bad);
  if (bad) return (void)call.reply.error(arg_error("check", "target", "expected a string"));

  auto state = source ? source() : application_updater_state();
  if (!state) return (void)call.reply.error(state.error());
  auto version = core::parse_semantic_version(application_config().version);
  if (!version) return (void)call.reply.error(version.error());
  std::optional<std::filesystem::path> appimage;
  if (const char* path = std::getenv("APPIMAGE"); path != nullptr && path[0] != '\0') appimage = path;
  auto builder = updater::UpdaterBuilder::from_state(state.value(), version.value(), appimage);
  if (headers.value()) {
    for (const auto& [name, value] : *headers.value()) {
      if (auto set = builder.header(name, value); !set) return answer_error(call.reply, set.error());
    }
  }
  if (timeout.value()) builder.timeout(std::chrono::milliseconds(*timeout.value()));
  if (proxy) {
    // Any URL names a proxy (socks5://, socks4a://, http://, …): the HTTP
    // client decides which schemes it can speak, and refuses the others itself.
    auto parsed = core::whatwg::parse(*proxy);
    if (!parsed) return answer_error(call.reply, updater::error(ErrorKind::UrlParse, parsed.error()));
    builder.proxy(parsed.value().href());
  }
  if (target) builder.target(*target);
  auto updater = builder.build();
  if (!updater) return answer_error(call.reply, updater.error());
  auto found = updater.value().check();
  if (!found) return answer_error(call.reply, found.error());
  if (!found.value()) return (void)call.reply.ok(nullptr);
  auto update = std::make_shared<updater::Update>(std::move(*found.value()));
  std::optional<std::string> date;
  if (update->date) {
    date = updater::format_rfc3339(*update->date);
    if (!date) return answer_error(call.reply, updater::error(ErrorKind::FormatDate));
  }
  auto table = table_of(r);
  if (!table) return (void)call.reply.error("the resource table is not available");
  const std::uint32_t rid = table->add(update);
  nlohmann::ordered_json answer;
  answer["rid"] = rid;
  answer["currentVersion"] = update->current_version;
  answer["version"] = update->version;
  answer["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
  answer["body"] = update->body ? nlohmann::ordered_json(*update->body) : nlohmann::ordered_json(nullptr);
  answer["rawJson"] = update->raw_json;
  (void)call.reply.ok_text(answer.dump());
}

// Content-Length as the download reports it: visible text, an optional "+", 64 bits.
[[nodiscard]] std::optional<std::uint64_t> content_length(const core::HttpHead& head) {
  const std::string* value = head.find("content-length");
  if (value == nullptr || !core::is_visible_header_text(*value)) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::parse_decimal<std::uint64_t>(text);
}

class PlainDownload final : public core::HttpHandler {
 public:
  explicit PlainDownload(std::optional<shell::Channel> channel) : channel_(std::move(channel)) {}
  bool on_head(const core::HttpHead& head) override {
    head_ = head;
    length_ = content_length(head);
    return true;
  }
  bool on_body(std::string_view piece) override {
    if (head_.status < 200 || head_.status > 299) return true;
    if (buffer_.size() + piece.size() > updater::kPackageCeiling) {
      too_large_ = true;
      return false;
    }
    if (!started_) {
      started_ = true;
      send({{"event", "Started"}, {"data", {{"contentLength", length_ ? json(*length_) : json(nullptr)}}}});
    }
    send({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    buffer_.append(piece);
    return true;
  }
  void send(const nlohmann::ordered_json& event) {
    if (channel_) (void)channel_->send_json_text(event.dump());
  }

  core::HttpHead head_;
  std::optional<std::uint64_t> length_;
  std::optional<shell::Channel> channel_;
  std::string buffer_;
  bool started_ = false;
  bool too_large_ = false;
};

// Looks the Update up, downloads its package and checks its signature.
core::Expected<std::pair<updater::Update, std::string>, std::string> download_package(const shell::CommandCall& call,
                                                                                      std::string_view command) {
  const auto& r = call.request;
  auto rid = unsigned_arg(r, command, "rid", true);
  if (!rid) return core::unexpected(rid.error());
  if (!rid.value()) return core::unexpected(arg_error(command, "rid", "a required argument is missing"));
  const json* on_event = arg(r, "onEvent");
  if (on_event == nullptr) return core::unexpected(arg_error(command, "onEvent", "a required argument is missing"));
  auto channel = shell::Channel::from_value(r, *on_event);
  if (!channel) return core::unexpected(arg_error(command, "onEvent", "expected a channel"));
  auto headers = header_arg(r, command);
  if (!headers) return core::unexpected(headers.error());
  auto timeout = unsigned_arg(r, command, "timeout", false);
  if (!timeout) return core::unexpected(timeout.error());

  const auto id = static_cast<std::uint32_t>(*rid.value());
  auto table = table_of(r);
  auto stored = table ? table->get<updater::Update>(id) : nullptr;
  if (!stored) return core::unexpected(shell::invalid_resource_text(id));
  updater::Update copy = *stored;
  if (headers.value()) {
    core::HttpHeaderList list;
    for (const auto& [name, value] : *headers.value()) {
      if (!core::is_header_name(name)) return core::unexpected(updater::error(ErrorKind::InvalidHeaderName).display());
      bool control = false;
      for (const unsigned char c : value) control = control || (c < 0x20 && c != '\t') || c == 0x7F;
      if (control) {
        return core::unexpected(updater::error(ErrorKind::InvalidHeaderValue).display());
      }
      list.emplace_back(name, value);
    }
    copy.headers = std::move(list);
  }
  if (timeout.value()) copy.timeout = std::chrono::milliseconds(*timeout.value());

  // An update is fetched over https unless the configuration says otherwise.
  if (copy.download_url.scheme != "https" && !copy.config.dangerous_insecure_transport_protocol) {
    return core::unexpected(updater::error(ErrorKind::InsecureTransportProtocol).display());
  }
  core::HttpRequest request;
  request.url = copy.download_url.text();
  request.headers = copy.headers;
  bool has_accept = false;
  for (const auto& header : request.headers) has_accept = has_accept || core::ascii_lowercase(header.first) == "accept";
  if (!has_accept) request.headers.emplace_back("Accept", "application/octet-stream");
  request.user_agent = updater::updater_user_agent();
  request.verify_peer = !copy.config.dangerous_accept_invalid_certs;
  request.verify_host = !copy.config.dangerous_accept_invalid_hostnames;
  request.total_timeout = copy.timeout;
  request.follow_redirects = true;
  request.proxy = copy.proxy;
  if (copy.client_hook) (*copy.client_hook)(request);
  PlainDownload download(std::move(channel).value());
  auto sent = core::http_fetch(request, download);
  if (download.too_large_) return core::unexpected(std::string("rejected: package is implausibly large"));
  if (!sent) return core::unexpected(sent.error().text);
  if (download.head_.status < 200 || download.head_.status > 299) {
    return core::unexpected(
        updater::error(ErrorKind::Network, "Download request failed with status: " + core::http_status_text(download.head_.status))
            .display());
  }
  download.send({{"event", "Finished"}});
  if (auto verified = updater::verify_update_signature(copy, download.buffer_); !verified) {
    return core::unexpected(verified.error().display());
  }
  return std::pair{std::move(copy), std::move(download.buffer_)};
}

void download(shell::CommandCall call) {
  auto fetched = download_package(call, "download");
  if (!fetched) return (void)call.reply.error(fetched.error());
  auto table = table_of(call.request);
  if (!table) return (void)call.reply.error("the resource table is not available");
  const auto rid = table->add(std::make_shared<DownloadedBytes>(DownloadedBytes{std::move(fetched.value().second)}));
  (void)call.reply.ok(rid);
}

[[nodiscard]] bool restart_arg_ok(const shell::CommandCall& call, std::string_view command) {
  const json* restart = arg(call.request, "restartAfterInstall");
  if (restart != nullptr && !restart->is_boolean()) {
    (void)call.reply.error(arg_error(command, "restartAfterInstall", "expected a boolean"));
    return false;
  }
  return true;
}

void install(shell::CommandCall call) {
  const auto& r = call.request;
  auto update_rid = unsigned_arg(r, "install", "updateRid", true);
  if (!update_rid || !update_rid.value()) {
    return (void)call.reply.error(update_rid ? arg_error("install", "updateRid", "a required argument is missing")
                                             : update_rid.error());
  }
  auto bytes_rid = unsigned_arg(r, "install", "bytesRid", true);
  if (!bytes_rid || !bytes_rid.value()) {
    return (void)call.reply.error(bytes_rid ? arg_error("install", "bytesRid", "a required argument is missing")
                                            : bytes_rid.error());
  }
  if (!restart_arg_ok(call, "install")) return;
  auto table = table_of(r);
  const auto uid = static_cast<std::uint32_t>(*update_rid.value());
  const auto bid = static_cast<std::uint32_t>(*bytes_rid.value());
  auto update = table ? table->get<updater::Update>(uid) : nullptr;
  if (!update) return (void)call.reply.error(shell::invalid_resource_text(uid));
  auto bytes = table->get<DownloadedBytes>(bid);
  if (!bytes) return (void)call.reply.error(shell::invalid_resource_text(bid));
  if (auto verified = updater::verify_update_signature(*update, bytes->bytes); !verified) {
    return answer_error(call.reply, verified.error());
  }
  if (auto installed = updater::install_update(*update, bytes->bytes); !installed) {
    return answer_error(call.reply, installed.error());
  }
  (void)table->close(bid);
  (void)call.reply.ok(nullptr);
}

void download_and_install(shell::CommandCall call) {
  if (!restart_arg_ok(call, "download_and_install")) return;
  auto fetched = download_package(call, "download_and_install");
  if (!fetched) return (void)call.reply.error(fetched.error());
  if (auto installed = updater::install_update(fetched.value().first, fetched.value().second); !installed) {
    return answer_error(call.reply, installed.error());
  }
  (void)call.reply.ok(nullptr);
}

} // namespace

shell::Plugin make_updater_plugin(UpdaterStateSource state) {
  shell::Plugin plugin;
  plugin.name = "updater";
  plugin.invoke = [state = std::move(state)](std::string_view command, shell::CommandCall call) {
    std::function<void(shell::CommandCall)> work;
    if (command == "check") {
      work = [state](shell::CommandCall c) { check(std::move(c), state); };
    } else if (command == "download") {
      work = [](shell::CommandCall c) { download(std::move(c)); };
    } else if (command == "install") {
      work = [](shell::CommandCall c) { install(std::move(c)); };
    } else if (command == "download_and_install") {
      work = [](shell::CommandCall c) { download_and_install(std::move(c)); };
    } else {
      return false;
    }
    // Network, signature checks and installers block: never on the main thread.
    std::thread([work = std::move(work), call = std::move(call)]() mutable { work(std::move(call)); }).detach();
    return true;
  };
  return plugin;
}

} // namespace vorn
