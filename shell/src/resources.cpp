#include "vorn/shell/resources.h"

#include "vorn/shell/ipc.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace vorn::shell {

bool ResourceTable::close(std::uint32_t id) {
  std::shared_ptr<void> released;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  released = std::move(it->second.object);  // released after the lock
  entries_.erase(it);
  return true;
}

std::uint32_t ResourceTable::add_erased(std::shared_ptr<void> object, std::type_index kind) {
  std::lock_guard lock(mutex_);
  // Ids are never reused while in use; after wrapping, taken ones are skipped.
  while (entries_.contains(next_id_) || next_id_ == 0) ++next_id_;
  const std::uint32_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(object), kind});
  return id;
}

std::shared_ptr<void> ResourceTable::get_erased(std::uint32_t id, std::type_index kind) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

std::shared_ptr<ResourceTable> ResourceTables::for_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto& table = tables_[label];
  if (!table) table = std::make_shared<ResourceTable>();
  return table;
}

void ResourceTables::drop_window(const std::string& label) {
  std::shared_ptr<ResourceTable> dropped;
  std::lock_guard lock(mutex_);
  if (const auto it = tables_.find(label); it != tables_.end()) {
    dropped = std::move(it->second);
    tables_.erase(it);
  }
}

std::string invalid_resource_text(std::uint32_t id) { return "The resource id " + std::to_string(id) + " is invalid."; }

Plugin resources_plugin() {
  Plugin plugin;
  plugin.name = "resources";
  plugin.invoke = [](std::string_view command, CommandCall call) {
    if (command != "close") return false;
    const auto* args = call.request.json();
    const nlohmann::json* rid = args != nullptr && args->is_object() && args->contains("rid") ? &(*args)["rid"] : nullptr;
    if (rid == nullptr || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      (void)call.reply.error("invalid args `rid` for command `close`: expected a resource id");
      return true;
    }
    const auto id = rid->get<std::uint32_t>();
    auto* tables = call.request.app.template try_state<ResourceTables>();
    if (tables == nullptr || !tables->for_window(call.request.window_label)->close(id)) {
      (void)call.reply.error(invalid_resource_text(id));
      return true;
    }
    (void)call.reply.ok(nullptr);
    return true;
  };
  return plugin;
}

} // namespace vorn::shell
