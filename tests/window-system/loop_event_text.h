/*
 * Turns a loop event into a short string by visiting its variant and picking the text for the
 * alternative it holds. The PassCause overload supplies the part in brackets when the LoopEvent
 * overload meets PassStarted, giving for example PassStarted(Poll). An alternative that no branch
 * names yields a question mark instead of failing to compile.
 */
#pragma once

// One-line descriptions of loop events for the tests' event traces.

#include <string>
#include <type_traits>
#include <variant>

#include "vorn/window_system/event_loop.h"

namespace vorn::window_system {

inline std::string describe(const PassCause& cause) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, pass_cause::Init>) return "Init";
        if constexpr (std::is_same_v<C, pass_cause::Poll>) return "Poll";
        if constexpr (std::is_same_v<C, pass_cause::WaitCancelled>) return "WaitCancelled";
        if constexpr (std::is_same_v<C, pass_cause::DeadlineReached>) return "DeadlineReached";
        return "?";
      },
      cause);
}

inline std::string describe(const LoopEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, loop_event::PassStarted>) return "PassStarted(" + describe(e.cause) + ")";
        if constexpr (std::is_same_v<E, loop_event::WindowEvent>) return "WindowEvent";
        if constexpr (std::is_same_v<E, loop_event::DeviceEvent>) return "DeviceEvent";
        if constexpr (std::is_same_v<E, loop_event::UserEvent>) {
          // The payload is read as an int through a pointer, so a payload of 7 gives UserEvent(7)
          // and a null result falls through to the plain name.
          if (const int* value = e.payload.template get<int>()) return "UserEvent(" + std::to_string(*value) + ")";
          return "UserEvent";
        }
        if constexpr (std::is_same_v<E, loop_event::QueueDrained>) return "QueueDrained";
        if constexpr (std::is_same_v<E, loop_event::Redraw>) return "Redraw(" + std::to_string(e.window_id) + ")";
        if constexpr (std::is_same_v<E, loop_event::RedrawsDone>) return "RedrawsDone";
        if constexpr (std::is_same_v<E, loop_event::LoopEnding>) return "LoopEnding";
        return "?";
      },
      event);
}

} // namespace vorn::window_system
