#include "reply_state.h"

namespace vorn::shell {

Reply::Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

Result<void> Reply::respond(InvokeResponse response) const {
  if (!state_ || !state_->answer(std::move(response))) return make_error("The reply of this invoke was already sent");
  return {};
}

Result<void> Reply::ok(nlohmann::json value) const { return respond(std::move(value)); }
Result<void> Reply::ok_text(std::string text) const { return respond(JsonText{std::move(text)}); }
Result<void> Reply::bytes(Bytes value) const { return respond(std::move(value)); }
Result<void> Reply::error(std::string message) const { return respond(InvokeError{std::move(message)}); }

bool Reply::answered() const { return state_ && state_->answered(); }

} // namespace vorn::shell
