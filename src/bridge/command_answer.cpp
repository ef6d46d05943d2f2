#include "bridge/command_call.h"

namespace vorn {

CommandAnswer CommandAnswer::value(const nlohmann::json& value) {
  try {
    // nlohmann writes NaN and infinities as null, which is the answer form wanted.
    return CommandAnswer(Form::json, value.dump(), {});
  } catch (const nlohmann::json::exception& e) {
    return CommandAnswer(Form::error, e.what(), {});
  }
}

CommandAnswer CommandAnswer::ordered(const nlohmann::ordered_json& value) {
  try {
    return CommandAnswer(Form::json, value.dump(), {});
  } catch (const nlohmann::json::exception& e) {
    return CommandAnswer(Form::error, e.what(), {});
  }
}

CommandAnswer CommandAnswer::bytes(RawBytes body) {
  return CommandAnswer(Form::bytes, {}, std::move(body));
}

CommandAnswer CommandAnswer::error(std::string text) {
  return CommandAnswer(Form::error, std::move(text), {});
}

std::string CommandAnswer::json_text() const {
  if (form_ == Form::error) {
    return nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text_;
}

} // namespace vorn
