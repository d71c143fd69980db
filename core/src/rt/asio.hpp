#pragma once
// One place that pulls in Asio with the pieces every module uses.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace nebu {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
}  // namespace nebu
