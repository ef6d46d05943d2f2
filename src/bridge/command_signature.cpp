#include "bridge/command_signature.h"

#include <array>
#include <optional>

#include "bridge/command_declarations.h"

namespace vorn {
namespace {

// Structures whose fields the bridge binds itself. The others (rec<?Name>)
// are bound as given and checked by the subsystem that owns them.
const std::vector<RecordShape>& record_shapes() {
  static const std::vector<RecordShape> shapes = {
      {"StartupPrefsPatch",
       {{"start_minimized", ValueKind::boolean, true}, {"close_quits", ValueKind::boolean, true}}},
  };
  return shapes;
}

const std::vector<ChoiceShape>& choice_shapes() {
  static const std::vector<ChoiceShape> shapes = {
      {"WindowFrame", {"vorn", "system"}},
      {"OutputSide", {"both", "left", "right"}},
  };
  return shapes;
}

std::optional<ManagedState> state_named(std::string_view name) {
  if (name == "NativeVoiceManager") return ManagedState::native_voice_manager;
  if (name == "MediaPublisher") return ManagedState::media_publisher;
  if (name == "ObsIngest") return ManagedState::obs_ingest;
  if (name == "NativeDenoiseManager") return ManagedState::native_denoise_manager;
  if (name == "PendingPackage") return ManagedState::pending_package;
  return std::nullopt;
}

bool strip(std::string_view& text, std::string_view prefix, std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return false;
  }
  text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return true;
}

std::optional<ValueType> parse_type(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ValueKind>, 9> kScalars = {{
      {"str", ValueKind::text}, {"bool", ValueKind::boolean}, {"u8", ValueKind::u8},
      {"u32", ValueKind::u32}, {"u64", ValueKind::u64}, {"f32", ValueKind::f32},
      {"f64", ValueKind::f64}, {"json", ValueKind::json}, {"chan", ValueKind::channel},
  }};
  for (const auto& [name, kind] : kScalars) {
    if (text == name) return ValueType{kind, nullptr, nullptr, nullptr, {}};
  }
  std::string_view inner = text;
  for (const auto kind : {ValueKind::list, ValueKind::map}) {
    inner = text;
    if (strip(inner, kind == ValueKind::list ? "list<" : "map<", ">")) {
      auto element = parse_type(inner);
      if (!element) return std::nullopt;
      return ValueType{kind, std::make_shared<const ValueType>(std::move(*element)), nullptr,
                       nullptr, {}};
    }
  }
  inner = text;
  if (strip(inner, "rec<", ">")) {
    ValueType type{ValueKind::record, nullptr, nullptr, nullptr, {}};
    if (inner.starts_with('?')) {
      type.shape_name = std::string(inner.substr(1));
      return type.shape_name.empty() ? std::nullopt : std::optional(type);
    }
    for (const auto& shape : record_shapes()) {
      if (shape.name == inner) {
        type.record = &shape;
        type.shape_name = std::string(inner);
        return type;
      }
    }
    return std::nullopt;
  }
  inner = text;
  if (strip(inner, "choice<", ">")) {
    ValueType type{ValueKind::choice, nullptr, nullptr, nullptr, {}};
    if (inner.starts_with('?')) {
      type.shape_name = std::string(inner.substr(1));
      return type.shape_name.empty() ? std::nullopt : std::optional(type);
    }
    for (const auto& shape : choice_shapes()) {
      if (shape.name == inner) {
        type.choice = &shape;
        type.shape_name = std::string(inner);
        return type;
      }
    }
  }
  return std::nullopt;
}

std::optional<ParamDecl> parse_token(std::string_view token) {
  ParamDecl param;
  if (const auto at = token.find('@'); at != std::string_view::npos) {
    param.key = std::string(token.substr(0, at));
    const auto what = token.substr(at + 1);
    if (what == "app" && !param.key.empty()) {
      param.source = ParamSource::app;
    } else if (what == "window" && (param.key == "window" || param.key == "webview")) {
      param.source = ParamSource::calling_window;
    } else if (what == "webview" && param.key.empty()) {
      param.source = ParamSource::calling_webview;
    } else if (what == "body" && param.key.empty()) {
      param.source = ParamSource::request_body;
    } else if (const auto state = state_named(what); state && !param.key.empty()) {
      param.source = ParamSource::managed_state;
      param.state = *state;
    } else {
      return std::nullopt;
    }
    return param;
  }
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  param.key = std::string(token.substr(0, colon));
  auto type_text = token.substr(colon + 1);
  if (type_text.ends_with('?')) {
    param.optional = true;
    type_text.remove_suffix(1);
  }
  auto type = parse_type(type_text);
  if (!type) return std::nullopt;
  param.type = std::move(*type);
  return param;
}

} // namespace

SignatureParse parse_signature(std::string_view params) {
  SignatureParse result;
  std::size_t pos = 0;
  while (pos < params.size()) {
    if (params[pos] == ' ') {
      ++pos;
      continue;
    }
    auto end = params.find(' ', pos);
    if (end == std::string_view::npos) end = params.size();
    const auto token = params.substr(pos, end - pos);
    pos = end;
    if (token == "...") {
      result.signature.keys_complete = false;
      continue;
    }
    if (!result.signature.keys_complete) {
      result.error = "nothing may follow \"...\": " + std::string(token);
      return result;
    }
    auto param = parse_token(token);
    if (!param) {
      result.error = "unreadable parameter: " + std::string(token);
      return result;
    }
    result.signature.params.push_back(std::move(*param));
  }
  return result;
}

const CommandSignature& command_signature(CommandId id) {
  // Built once on first use and never changed afterwards.
  static const std::vector<CommandSignature> signatures = [] {
    std::vector<CommandSignature> parsed;
    parsed.reserve(kCommandCount);
    for (const auto& decl : kCommandDeclarations) {
      auto result = parse_signature(decl.params);
      // A malformed row is caught by the declaration tests; bind nothing for it.
      parsed.push_back(result.error.empty() ? std::move(result.signature) : CommandSignature{});
    }
    return parsed;
  }();
  return signatures[id];
}

std::string_view managed_state_name(ManagedState state) {
  switch (state) {
    case ManagedState::native_voice_manager: return "NativeVoiceManager";
    case ManagedState::media_publisher: return "MediaPublisher";
    case ManagedState::obs_ingest: return "ObsIngest";
    case ManagedState::native_denoise_manager: return "NativeDenoiseManager";
    case ManagedState::pending_package: return "PendingPackage";
  }
  return "";
}

} // namespace vorn
