#pragma once
// The text of an operating-system I/O error as this program shows it: the
// system's own wording followed by the error number, e.g.
// "Connection refused (os error 111)". Errors of other kinds print their
// message only.
#include <string>

#include "rt/asio.hpp"

namespace nebu::net {

std::string io_error_text(const error_code& ec);
// The same for an errno value.
std::string errno_text(int err);

}  // namespace nebu::net
