#pragma once

// The parsed parameter list of each declared command: what the binder walks,
// in binding order. Parsed once from the declaration list and constant
// afterwards; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_kinds.h"

namespace vorn {

enum class ValueKind : std::uint8_t {
  text, boolean, u8, u32, u64, f32, f64, json, channel, list, map, record, choice,
};

enum class ParamSource : std::uint8_t {
  payload,          // read by key from the invoke's JSON object
  app,              // the application handle
  calling_window,   // the calling window with its web view ("window", "webview")
  calling_webview,  // the calling web view itself, without a key
  managed_state,    // a managed state object
  request_body,     // the request body as sent
};

struct RecordShape;
struct ChoiceShape;

// The type of a keyed value; lists and maps carry their element type.
struct ValueType {
  ValueKind kind = ValueKind::json;
  std::shared_ptr<const ValueType> element;  // list, map
  const RecordShape* record = nullptr;       // record with declared fields
  const ChoiceShape* choice = nullptr;       // choice with declared variants
  std::string shape_name;                    // record or choice name
};

struct RecordField {
  std::string_view key;
  ValueKind kind;
  bool optional;
};

// A record whose fields are declared here; bound from an object with these
// keys, or from an array of the values in this order.
struct RecordShape {
  std::string_view name;
  std::vector<RecordField> fields;
};

// A choice whose variants carry no content; bound from the variant's name.
struct ChoiceShape {
  std::string_view name;
  std::vector<std::string_view> variants;
};

struct ParamDecl {
  std::string key;  // empty for the calling web view and the request body
  ParamSource source = ParamSource::payload;
  ValueType type;
  bool optional = false;
  ManagedState state = ManagedState::native_voice_manager;
};

struct CommandSignature {
  std::vector<ParamDecl> params;
  // False while the owning subsystem still binds some keyed arguments itself.
  bool keys_complete = true;
};

// The parsed signature of a declared command.
[[nodiscard]] const CommandSignature& command_signature(CommandId id);

// Parses one parameter list in the notation of the declaration list; the
// error names the offending token. Exposed so that tests can check every row.
struct SignatureParse {
  CommandSignature signature;
  std::string error;  // empty on success
};
[[nodiscard]] SignatureParse parse_signature(std::string_view params);

} // namespace vorn
