#include "bridge/command_binder.h"

namespace vorn::binder_detail {

std::vector<const ParamDecl*> keyed_params(const CommandSignature& signature) {
  std::vector<const ParamDecl*> keyed;
  for (const auto& param : signature.params) {
    if (param.source == ParamSource::payload) keyed.push_back(&param);
  }
  return keyed;
}

core::Expected<void, std::string> check_keys(std::string_view name, const std::vector<const ParamDecl*>& params,
                                             std::initializer_list<std::string_view> keys) {
  std::size_t index = 0;
  for (const auto key : keys) {
    if (index >= params.size()) {
      return core::unexpected("the body of " + std::string(name) + " reads `" + std::string(key) +
                              "`, which its declaration does not have");
    }
    if (params[index]->key != key) {
      return core::unexpected("the body of " + std::string(name) + " reads `" + std::string(key) +
                              "` where its declaration has `" + params[index]->key + "`");
    }
    ++index;
  }
  if (index != params.size()) {
    return core::unexpected("the body of " + std::string(name) + " leaves `" + params[index]->key +
                            "` of its declaration unread");
  }
  return {};
}

} // namespace vorn::binder_detail
