#pragma once

// Objects a page refers to by number between calls: one table per window,
// 32-bit ids, lookup by id and kind, and the page's own close command
// "plugin:resources|close" ({"rid": id}).
//
// Thread-safety: every member may be called from any thread; a table's lock
// is held only for one addition, lookup or close.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "vorn/shell/app.h"

namespace vorn::shell {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> object) {
    return add_erased(std::static_pointer_cast<void>(std::move(object)), typeid(T));
  }
  // Null when the id is unknown or holds another kind of object.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(std::uint32_t id) const {
    return std::static_pointer_cast<T>(get_erased(id, typeid(T)));
  }
  // False when the id is unknown.
  bool close(std::uint32_t id);

 private:
  std::uint32_t add_erased(std::shared_ptr<void> object, std::type_index kind);
  [[nodiscard]] std::shared_ptr<void> get_erased(std::uint32_t id, std::type_index kind) const;

  struct Entry {
    std::shared_ptr<void> object;
    std::type_index kind;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;                // guarded by mutex_
  std::map<std::uint32_t, Entry> entries_;   // guarded by mutex_
};

// Managed state: the tables of every window by label.
class ResourceTables {
 public:
  [[nodiscard]] std::shared_ptr<ResourceTable> for_window(const std::string& label);
  // Releases every object of a window that is gone.
  void drop_window(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ResourceTable>> tables_;  // guarded by mutex_
};

// "The resource id {id} is invalid."
[[nodiscard]] std::string invalid_resource_text(std::uint32_t id);

// The "resources" plugin with its command "close"; needs ResourceTables managed.
[[nodiscard]] Plugin resources_plugin();

} // namespace vorn::shell
