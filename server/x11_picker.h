#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/x11_desktop.h"

#include "common/result.h"

namespace sonacap {

// What the user chose to record on an X11 desktop.
struct X11Choice {
  enum class Kind { display, window, application };
  Kind kind = Kind::display;
  Rect area;                     // on the root window: the monitor, the window, or all of them
  std::vector<XWindow> windows;  // the window, or the application's, bottom to top
  std::set<pid_t> pids;          // the processes whose sound goes with it
  // What names it from one recording to the next: a display's RandR name, a window's class
  // and title, an application's name.
  std::string key;
};

// The choice made last time, to be selected when the picker opens, if it is still there.
struct X11Remembered {
  X11Choice::Kind kind = X11Choice::Kind::display;
  std::string key;
};

std::optional<X11Remembered> parseX11Remembered(std::string_view text);
std::string formatX11Remembered(const X11Choice& choice);

// What the user did in the picker: chose something, or cancelled.
using X11Picked = std::variant<X11Choice, quorvel::Cancelled>;

// Shows the picker, a window of its own with the desktop's displays, windows and applications,
// each with a small live picture, and waits for Record or Cancel. It opens with the first
// display selected and focused; arrow keys move, Ctrl+Tab changes the kind, Return records,
// Escape and closing the window cancel. shown is called once it is on screen. Runs a Qt
// application for its time, on the calling thread; the failure names what could not be done.
// The remembered choice, when it is still there, is selected instead of the first display.
quorvel::Result<X11Picked> runX11Picker(const std::function<void()>& shown,
                                        const std::optional<X11Remembered>& remembered);

}  // namespace sonacap
