#include "peerweave/account/keychain.h"

#include <chrono>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace vorn {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr std::string_view kTargetValue = "default";
constexpr std::chrono::milliseconds kBusCallTimeout{10'000};

// Matched by attributes only, so items made by other tools with the same
// attributes are the same entries.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Failing to reach any Secret Service, as opposed to one that refuses.
[[nodiscard]] bool is_platform_failure(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_INVALID_ARGS:
      return false;
    default:
      return true;
  }
}

[[nodiscard]] KeychainError keychain_error(GError* raw) {
  ErrorPtr error(raw);
  return KeychainError{is_platform_failure(error.get()) ? KeychainFailure::platform : KeychainFailure::other,
                       error->message != nullptr ? error->message : "keychain failure"};
}

[[nodiscard]] std::string bus_error_text(GError* raw) {
  ErrorPtr error(raw);
  return error->message != nullptr ? error->message : "session bus failure";
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Calls a method of the bus daemon itself; the reply, or the error text.
[[nodiscard]] core::Expected<GVariant*, std::string> call_bus(GDBusConnection* connection,
                                                              const char* method, GVariant* args,
                                                              const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      reply_type, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kBusCallTimeout.count()), nullptr, &error);
  if (reply == nullptr) return core::unexpected(bus_error_text(error));
  return reply;
}

class SystemKeychain final : public Keychain {
 public:
  explicit SystemKeychain(std::string service) : service_(std::move(service)) {}

  core::Expected<std::optional<std::string>, KeychainError> read(std::string_view user_name) override {
    const std::string user(user_name);
    GError* error = nullptr;
    // Read and written with their length: a value is any string, a zero
    // byte included, and must come back whole.
    SecretValue* value = secret_password_lookup_binary_sync(entry_schema(), nullptr, &error, "service",
                                                            service_.c_str(), "username", user.c_str(), "target",
                                                            kTargetValue.data(), nullptr);
    if (error != nullptr) return core::unexpected(keychain_error(error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> text(std::in_place, bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);  // the client's copy lives in memory the library wipes
    return text;
  }

  core::Expected<void, KeychainError> write(std::string_view user_name, std::string_view value) override {
    const std::string user(user_name);
    GError* error = nullptr;
    // The library copies the bytes into memory it wipes; no copy of ours is kept.
    SecretValue* stored_value = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const gboolean stored = secret_password_store_binary_sync(
        entry_schema(), SECRET_COLLECTION_DEFAULT, user.c_str(), stored_value, nullptr, &error, "service",
        service_.c_str(), "username", user.c_str(), "target", kTargetValue.data(), nullptr);
    secret_value_unref(stored_value);
    if (!stored) {
      if (error == nullptr) return core::unexpected(KeychainError{KeychainFailure::other, "keychain write failed"});
      return core::unexpected(keychain_error(error));
    }
    remove_other_values(user, value);
    return {};
  }

  core::Expected<void, KeychainError> remove(std::string_view user_name) override {
    const std::string user(user_name);
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which is success here.
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_.c_str(), "username",
                               user.c_str(), "target", kTargetValue.data(), nullptr);
    if (error != nullptr) return core::unexpected(keychain_error(error));
    return {};
  }

  core::Expected<bool, std::string> secret_service_missing() override {
    GError* error = nullptr;
    // No address at all means this session has no bus to reach.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ErrorPtr ignored(error);
      return true;
    }
    GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (raw == nullptr) {
      ErrorPtr failed(error);
      if (failed->domain == G_IO_ERROR &&
          (failed->code == G_IO_ERROR_NOT_FOUND || failed->code == G_IO_ERROR_CONNECTION_REFUSED)) {
        return true;
      }
      return core::unexpected(std::string(failed->message != nullptr ? failed->message : "session bus failure"));
    }
    std::unique_ptr<GDBusConnection, ObjectUnref> connection(raw);
    auto answer = ask_bus(connection.get());
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return answer;
  }

 private:
  // The service replaces only an item with exactly the same attributes, and
  // items made by other tools lack the schema attribute ours carry. Such an
  // item would stay beside the new one, and a later read could answer either;
  // once the new value is stored, every other value under the entry goes. A
  // failure here leaves the new value stored, so it is not reported.
  void remove_other_values(const std::string& user, std::string_view kept) const {
    GError* error = nullptr;
    GList* found = secret_password_search_sync(
        entry_schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error, "service", service_.c_str(), "username", user.c_str(), "target", kTargetValue.data(), nullptr);
    if (error != nullptr) {
      ErrorPtr ignored(error);
      return;
    }
    for (GList* node = found; node != nullptr; node = node->next) {
      auto* retrievable = static_cast<SecretRetrievable*>(node->data);
      if (!SECRET_IS_ITEM(retrievable)) continue;
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(retrievable));
      gsize length = 0;
      const gchar* bytes = value != nullptr ? secret_value_get(value, &length) : nullptr;
      const bool same = bytes != nullptr && std::string_view(bytes, length) == kept;
      if (value != nullptr) secret_value_unref(value);
      if (same) continue;
      GError* deleted = nullptr;
      secret_item_delete_sync(SECRET_ITEM(retrievable), nullptr, &deleted);
      if (deleted != nullptr) g_error_free(deleted);
    }
    g_list_free_full(found, g_object_unref);
  }

  static core::Expected<bool, std::string> ask_bus(GDBusConnection* connection) {
    auto owned = call_bus(connection, "NameHasOwner", g_variant_new("(s)", kSecretsBusName),
                          G_VARIANT_TYPE("(b)"));
    if (!owned) return core::unexpected(owned.error());
    gboolean has_owner = FALSE;
    g_variant_get(*owned, "(b)", &has_owner);
    g_variant_unref(*owned);
    // Asked whatever the first answer was.
    auto listed = call_bus(connection, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!listed) return core::unexpected(listed.error());
    bool activatable = false;
    GVariantIter* names = nullptr;
    g_variant_get(*listed, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (std::string_view(name) == kSecretsBusName) activatable = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(*listed);
    return !(has_owner || activatable);
  }

  std::string service_;
};

} // namespace

KeychainPtr make_system_keychain(std::string service) {
  return std::make_shared<SystemKeychain>(std::move(service));
}

} // namespace vorn
