#pragma once
// The relay URL as the window, the log and the doctor report show it: the
// customer token and secret-looking query values never appear in the clear.
#include <string>
#include <string_view>

namespace nebu::app {

// A relay URL as it may be shown or logged: trimmed, every occurrence of the
// token replaced by its masked form, and the value of each query piece whose
// key looks secret (token, secret, key, sig, password in any case) as "***".
std::string mask_relay_url(std::string_view url, std::string_view token);

}  // namespace nebu::app
