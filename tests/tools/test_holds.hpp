// The held moments of the test hooks, by name: a hook holds at one (or
// passes it), tomeva_cmd's lines {"release": NAME} and {"await_hold": NAME}
// release it and wait until it is reached.
#pragma once

#include <string_view>

#include "kit/held_moment.hpp"

namespace tomeva {

// The moment of that name, made at its first use; it lives as long as the process.
testkit::HeldMoment& held_moment(std::string_view name);

}  // namespace tomeva
