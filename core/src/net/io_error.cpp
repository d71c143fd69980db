/*
 * Formats system errors, adding the number only for the system and generic categories; Asio's own
 * errors, such as end of file, print the message alone.
 */
#include "net/io_error.hpp"

#include <system_error>

namespace nebu::net {

std::string io_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::string errno_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace nebu::net
