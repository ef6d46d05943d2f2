#include "desktop/global_keys/hotkey_names.h"

#include <array>
#include <utility>

namespace vorn::global_keys {

namespace {

constexpr std::array<std::uint32_t, 26> kLetterKeycodes = {
    38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58, 57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};

constexpr NamedKeycode kNamed[] = {
    {"Numpad7", 79},        {"Numpad8", 80},        {"Numpad9", 81},       {"Numpad4", 83},
    {"Numpad5", 84},        {"Numpad6", 85},        {"Numpad1", 87},       {"Numpad2", 88},
    {"Numpad3", 89},        {"Numpad0", 90},        {"NumpadSubtract", 82}, {"NumpadAdd", 86},
    {"NumpadDecimal", 91},  {"NumpadEnter", 104},   {"NumpadDivide", 106}, {"NumpadMultiply", 63},
    {"NumpadEqual", 125},   {"NumpadComma", 129},   {"Escape", 9},         {"Minus", 20},
    {"Equal", 21},          {"Backspace", 22},      {"Tab", 23},           {"BracketLeft", 34},
    {"BracketRight", 35},   {"Enter", 36},          {"ControlLeft", 37},   {"Semicolon", 47},
    {"Quote", 48},          {"Backquote", 49},      {"ShiftLeft", 50},     {"Backslash", 51},
    {"Comma", 59},          {"Period", 60},         {"Slash", 61},         {"ShiftRight", 62},
    {"AltLeft", 64},        {"Space", 65},          {"CapsLock", 66},      {"NumLock", 77},
    {"ScrollLock", 78},     {"IntlBackslash", 94},  {"IntlRo", 97},        {"ControlRight", 105},
    {"PrintScreen", 107},   {"AltRight", 108},      {"Home", 110},         {"ArrowUp", 111},
    {"PageUp", 112},        {"ArrowLeft", 113},     {"ArrowRight", 114},   {"End", 115},
    {"ArrowDown", 116},     {"PageDown", 117},      {"Insert", 118},       {"Delete", 119},
    {"Pause", 127},         {"IntlYen", 132},       {"MetaLeft", 133},     {"OSLeft", 133},
    {"MetaRight", 134},     {"OSRight", 134},       {"ContextMenu", 135},  {"BrowserBack", 166},
    {"BrowserForward", 167},
};

constexpr std::pair<std::string_view, std::string_view> kKeysymNames[] = {
    {"NumpadAdd", "KP_Add"},       {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"}, {"NumpadEnter", "KP_Enter"},
    {"NumpadEqual", "KP_Equal"},   {"Space", "space"},
    {"Enter", "Return"},           {"Tab", "Tab"},
    {"Escape", "Escape"},          {"Backspace", "BackSpace"},
    {"Delete", "Delete"},          {"Insert", "Insert"},
    {"Home", "Home"},              {"End", "End"},
    {"PageUp", "Page_Up"},         {"PageDown", "Page_Down"},
    {"ArrowUp", "Up"},             {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},         {"ArrowRight", "Right"},
    {"Minus", "minus"},            {"Equal", "equal"},
    {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},       {"Backquote", "grave"},
    {"Comma", "comma"},            {"Period", "period"},
    {"Slash", "slash"},            {"ContextMenu", "Menu"},
    {"PrintScreen", "Print"},      {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
};

[[nodiscard]] std::optional<std::uint32_t> modifier_bit(std::string_view piece) {
  if (piece == "Ctrl") return kModCtrl;
  if (piece == "Alt") return kModAlt;
  if (piece == "Shift") return kModShift;
  if (piece == "Meta") return kModMeta;
  return std::nullopt;
}

// "KeyA".."KeyZ": the letter's index.
[[nodiscard]] std::optional<int> letter_of(std::string_view name) {
  if (name.size() != 4 || !name.starts_with("Key")) return std::nullopt;
  const char c = name[3];
  if (c < 'A' || c > 'Z') return std::nullopt;
  return c - 'A';
}

// "Digit0".."Digit9" and "Numpad0".."Numpad9": the digit.
[[nodiscard]] std::optional<int> digit_after(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 1 || !name.starts_with(prefix)) return std::nullopt;
  const char c = name.back();
  if (c < '0' || c > '9') return std::nullopt;
  return c - '0';
}

// "F1".."F24", leading zeros allowed.
[[nodiscard]] std::optional<int> function_number(std::string_view name) {
  if (name.size() < 2 || name[0] != 'F') return std::nullopt;
  int value = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 24) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

[[nodiscard]] std::optional<std::string> keysym_name(std::string_view key) {
  if (auto letter = letter_of(key)) return std::string(1, static_cast<char>('a' + *letter));
  if (auto digit = digit_after(key, "Digit")) return std::string(1, static_cast<char>('0' + *digit));
  if (auto number = function_number(key)) return "F" + std::to_string(*number);
  if (auto digit = digit_after(key, "Numpad")) return "KP_" + std::string(1, static_cast<char>('0' + *digit));
  for (const auto& [code, keysym] : kKeysymNames) {
    if (code == key) return std::string(keysym);
  }
  return std::nullopt;
}

} // namespace

std::optional<ParsedHotkey> parse_hotkey(std::string_view text) {
  ParsedHotkey parsed;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parsed.key = std::string(text.substr(start));
      if (parsed.key.empty()) return std::nullopt;
      return parsed;
    }
    auto bit = modifier_bit(text.substr(start, plus - start));
    if (!bit) return std::nullopt;
    parsed.modifiers |= *bit;
    start = plus + 1;
  }
}

std::optional<std::uint32_t> x11_keycode_for_code(std::string_view name) {
  if (auto letter = letter_of(name)) return kLetterKeycodes[static_cast<std::size_t>(*letter)];
  if (auto digit = digit_after(name, "Digit")) return *digit == 0 ? 19u : static_cast<std::uint32_t>(9 + *digit);
  if (auto number = function_number(name)) {
    if (*number <= 10) return static_cast<std::uint32_t>(66 + *number);
    if (*number == 11) return 95u;
    if (*number == 12) return 96u;
    return static_cast<std::uint32_t>(178 + *number);
  }
  for (const auto& named : kNamed) {
    if (named.name == name) return named.keycode;
  }
  return std::nullopt;
}

std::optional<std::string> portal_trigger_for_hotkey(std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (!parsed) return std::nullopt;
  auto keysym = keysym_name(parsed->key);
  if (!keysym) return std::nullopt;
  const bool may_stand_alone =
      parsed->key == "Pause" || parsed->key == "ScrollLock" || function_number(parsed->key).has_value();
  if ((parsed->modifiers & (kModCtrl | kModAlt | kModMeta)) == 0 && !may_stand_alone) return std::nullopt;
  std::string trigger;
  if (parsed->modifiers & kModCtrl) trigger += "CTRL+";
  if (parsed->modifiers & kModAlt) trigger += "ALT+";
  if (parsed->modifiers & kModShift) trigger += "SHIFT+";
  if (parsed->modifiers & kModMeta) trigger += "LOGO+";
  return trigger + *keysym;
}

std::span<const NamedKeycode> named_keycodes() { return kNamed; }

} // namespace vorn::global_keys
