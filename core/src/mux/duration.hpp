#pragma once
#include "rt/duration.hpp"

namespace nebu::mux {
using rt::duration_debug;
}  // namespace nebu::mux
