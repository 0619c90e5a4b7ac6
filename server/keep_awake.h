#pragma once

#include <string>

namespace sonacap {

// Keeps the computer from sleeping or going idle for as long as this process lives: logind's
// sleep-and-idle inhibitor on the system bus and the desktop portal's inhibitor on the session
// bus, each where it is offered. Both end with the process, whatever ends it: logind's when
// the descriptor it handed over closes, the portal's when the bus connection goes. Asked on a
// thread of its own, so a slow bus never holds up a recording; an inhibitor that is offered and
// refused is said on standard error.
void keepAwake(const std::string& who, const std::string& why);

}  // namespace sonacap
