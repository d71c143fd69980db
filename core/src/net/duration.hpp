#pragma once
#include "rt/duration.hpp"

namespace nebu::net {
using rt::duration_debug;
}  // namespace nebu::net
