#pragma once

// The kit's X11 capture speaks Xlib over connections of its own. Xlib hands
// every error of every connection in the process to one handler, and its
// default handler ends the process. The kit traps errors around some of its
// requests, not all: reading a property of a window that closed during a
// listing, or under an atom no client has made yet, would end the host.
// Connections registered here have their errors logged and dropped; the
// request fails and the kit carries on. Errors on any other connection (the
// toolkit's) still go to the handler that was in place before.

typedef struct _XDisplay Display;

namespace vorn::native_video {

// Registers `display` for as long as the guard lives; it must be destroyed
// before the connection is closed. The process-wide handler is installed by
// the first guard, before the kit can have trapped anything.
class KitDisplayGuard {
 public:
  explicit KitDisplayGuard(Display* display);
  ~KitDisplayGuard();
  KitDisplayGuard(const KitDisplayGuard&) = delete;
  KitDisplayGuard& operator=(const KitDisplayGuard&) = delete;

 private:
  Display* display_;
};

// Makes the atoms the kit's window listing reads under, which it looks up
// without creating them: until some client has made them (a window manager
// does), every request naming one would fail. Over a connection of our own.
void make_kit_window_atoms();

} // namespace vorn::native_video
