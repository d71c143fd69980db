#pragma once
// The settings module: the portable settings file, the identity file with the
// customer token, and the effective settings built from both.
#include "config/files.hpp"      // IWYU pragma: export
#include "config/identity.hpp"   // IWYU pragma: export
#include "config/portable.hpp"   // IWYU pragma: export
#include "config/settings.hpp"   // IWYU pragma: export
#include "config/token.hpp"      // IWYU pragma: export
