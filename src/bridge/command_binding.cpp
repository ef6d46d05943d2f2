#include "bridge/command_binding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "bridge/command_lookup.h"

namespace vorn {
namespace {

using Reason = core::Expected<BoundValue, std::string>;

std::string quote_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A float is always shown with a decimal point, so 3.0 never reads as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// How the reader names the value it found.
std::string found_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quote_string(value.get<std::string>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string expected_text(const ValueType& type) {
  switch (type.kind) {
    case ValueKind::text: return "a string";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::u8: return "u8";
    case ValueKind::u32: return "u32";
    case ValueKind::u64: return "u64";
    case ValueKind::f32: return "f32";
    case ValueKind::f64: return "f64";
    case ValueKind::json: return "any valid JSON value";
    case ValueKind::channel: return "a channel id";
    case ValueKind::list: return "a sequence";
    case ValueKind::map: return "a map";
    case ValueKind::record: return "struct " + type.shape_name;
    case ValueKind::choice: return "string or map";
  }
  return "a value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + found_text(found) + ", expected " + std::string(expected);
}

core::Expected<std::uint64_t, std::string> bind_unsigned(const nlohmann::json& value,
                                                         std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return core::unexpected(invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return core::unexpected(invalid_value(value, name));
  }
  return core::unexpected(invalid_type(value, name));
}

std::string variant_list(const ChoiceShape& shape) {
  std::string out;
  if (shape.variants.size() == 1) return "`" + std::string(shape.variants[0]) + "`";
  if (shape.variants.size() == 2) {
    return "`" + std::string(shape.variants[0]) + "` or `" + std::string(shape.variants[1]) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < shape.variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(shape.variants[i]) + "`";
  }
  return out;
}

Reason bind_choice(const ValueType& type, const nlohmann::json& value) {
  if (!value.is_string() && !value.is_object()) {
    return core::unexpected(invalid_type(value, expected_text(type)));
  }
  if (type.choice == nullptr) return BoundValue{value};  // checked by its owner
  const ChoiceShape& shape = *type.choice;
  std::string variant;
  if (value.is_string()) {
    variant = value.get<std::string>();
  } else {
    if (value.size() != 1) {
      return core::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    variant = value.begin().key();
    if (!value.begin().value().is_null()) {
      return core::unexpected(invalid_type(value.begin().value(), "unit variant"));
    }
  }
  for (const auto name : shape.variants) {
    if (name == variant) {
      return BoundValue{nlohmann::json{{"variant", variant}, {"content", nullptr}}};
    }
  }
  return core::unexpected("unknown variant `" + variant + "`, expected " + variant_list(shape));
}

Reason bind_record(const ValueType& type, const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    return core::unexpected(invalid_type(value, expected_text(type)));
  }
  if (type.record == nullptr) return BoundValue{value};  // checked by its owner
  const RecordShape& shape = *type.record;
  nlohmann::json record = nlohmann::json::object();
  const auto bind_field = [&](const RecordField& field,
                              const nlohmann::json* given) -> std::optional<std::string> {
    if (given == nullptr || (given->is_null() && field.optional)) {
      if (!field.optional) return "missing field `" + std::string(field.key) + "`";
      record[std::string(field.key)] = nullptr;
      return std::nullopt;
    }
    const ValueType field_type{field.kind, nullptr, nullptr, nullptr, {}};
    auto bound = bind_value(field_type, *given);
    if (!bound) return bound.error();
    record[std::string(field.key)] = *given;
    return std::nullopt;
  };
  if (value.is_object()) {
    for (const auto& field : shape.fields) {
      const auto it = value.find(std::string(field.key));
      if (auto error = bind_field(field, it == value.end() ? nullptr : &*it)) {
        return core::unexpected(std::move(*error));
      }
    }
    return BoundValue{std::move(record)};
  }
  // Array form: the field values in declaration order, every field present.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i >= value.size()) {
      return core::unexpected("invalid length " + std::to_string(i) + ", expected struct " +
                              std::string(shape.name) + " with " +
                              std::to_string(shape.fields.size()) + " elements");
    }
    if (auto error = bind_field(shape.fields[i], &value[i])) return core::unexpected(*error);
  }
  if (value.size() > shape.fields.size()) {
    return core::unexpected("invalid length " + std::to_string(value.size()) +
                            ", expected fewer elements in array");
  }
  return BoundValue{std::move(record)};
}

} // namespace

Reason bind_value(const ValueType& type, const nlohmann::json& value) {
  switch (type.kind) {
    case ValueKind::text:
      if (value.is_string()) return BoundValue{value.get<std::string>()};
      return core::unexpected(invalid_type(value, expected_text(type)));
    case ValueKind::boolean:
      if (value.is_boolean()) return BoundValue{value.get<bool>()};
      return core::unexpected(invalid_type(value, expected_text(type)));
    case ValueKind::u8:
    case ValueKind::u32: {
      const auto max = type.kind == ValueKind::u8 ? std::numeric_limits<std::uint8_t>::max()
                                                  : std::numeric_limits<std::uint32_t>::max();
      auto n = bind_unsigned(value, max, expected_text(type));
      if (!n) return core::unexpected(n.error());
      return BoundValue{static_cast<std::uint32_t>(*n)};
    }
    case ValueKind::u64: {
      auto n = bind_unsigned(value, std::numeric_limits<std::uint64_t>::max(), expected_text(type));
      if (!n) return core::unexpected(n.error());
      return BoundValue{*n};
    }
    case ValueKind::f32:
      if (value.is_number()) return BoundValue{static_cast<float>(value.get<double>())};
      return core::unexpected(invalid_type(value, expected_text(type)));
    case ValueKind::f64:
      if (value.is_number()) return BoundValue{value.get<double>()};
      return core::unexpected(invalid_type(value, expected_text(type)));
    case ValueKind::json: return BoundValue{value};
    case ValueKind::channel:
      if (!value.is_null()) return BoundValue{value};
      return core::unexpected(invalid_type(value, expected_text(type)));
    case ValueKind::list:
    case ValueKind::map: {
      const bool list = type.kind == ValueKind::list;
      if (list ? !value.is_array() : !value.is_object()) {
        return core::unexpected(invalid_type(value, expected_text(type)));
      }
      nlohmann::json out = list ? nlohmann::json::array() : nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto element = bind_value(*type.element, *it);
        if (!element) return core::unexpected(element.error());
        // Records and choices of a declared shape are kept in their bound form.
        const auto* bound_json = std::get_if<nlohmann::json>(&*element);
        const nlohmann::json& kept = bound_json != nullptr ? *bound_json : *it;
        if (list) {
          out.push_back(kept);
        } else {
          out[it.key()] = kept;
        }
      }
      return BoundValue{std::move(out)};
    }
    case ValueKind::record: return bind_record(type, value);
    case ValueKind::choice: return bind_choice(type, value);
  }
  return core::unexpected(invalid_type(value, expected_text(type)));
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::optional<std::string> repeated_member_text(const CommandRequest& request, std::string_view command,
                                                std::string_view key) {
  const auto repeated = request.repeated_members.find(std::string(key));
  if (repeated == request.repeated_members.end()) return std::nullopt;
  return invalid_args_text(key, command, "duplicate field `" + repeated->second + "`");
}

core::Expected<BoundArgs, std::string> bind_arguments(CommandId id, const CommandRequest& request) {
  const std::string_view name = command_decl(id).name;
  const CommandSignature& signature = command_signature(id);
  BoundArgs args;
  for (const ParamDecl& param : signature.params) {
    switch (param.source) {
      case ParamSource::app:
      case ParamSource::calling_webview:
      case ParamSource::request_body:
        args.push({param.key, param.source, std::monostate{}});
        continue;
      case ParamSource::calling_window:
        if (request.site == nullptr || !request.site->calling_window_qualifies()) {
          return core::unexpected(std::string(kNotWebviewWindowText));
        }
        args.push({param.key, param.source, std::monostate{}});
        continue;
      case ParamSource::managed_state:
        if (request.site == nullptr || !request.site->has_managed_state(param.state)) {
          return core::unexpected("state not managed for field `" + param.key + "` on command `" +
                                  std::string(name) +
                                  "`. Register the state while the application is assembled.");
        }
        args.push({param.key, param.source, std::monostate{}});
        continue;
      case ParamSource::payload: break;
    }
    if (param.key.empty()) {
      return core::unexpected(invalid_args_text(
          param.key, name,
          "command " + std::string(name) + " has an argument with no name with a non-optional value"));
    }
    if (std::holds_alternative<RawBytes>(request.payload)) {
      return core::unexpected(invalid_args_text(
          param.key, name,
          "command " + std::string(name) + " expected a value for key " + param.key +
              " but the IPC call used a bytes payload"));
    }
    const auto& payload = std::get<nlohmann::json>(request.payload);
    const nlohmann::json* given = nullptr;
    if (payload.is_object()) {
      const auto it = payload.find(param.key);
      if (it != payload.end()) given = &*it;
    }
    if (given == nullptr || (param.optional && given->is_null())) {
      if (param.optional) {
        args.push({param.key, param.source, std::monostate{}});
        continue;
      }
      return core::unexpected(invalid_args_text(
          param.key, name, "command " + std::string(name) + " missing required key " + param.key));
    }
    auto bound = bind_value(param.type, *given);
    if (!bound) return core::unexpected(invalid_args_text(param.key, name, bound.error()));
    args.push({param.key, param.source, std::move(*bound)});
  }
  return args;
}

} // namespace vorn
