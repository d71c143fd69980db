// The relay URL as it may be shown or logged.
#include "product/relay_mask.hpp"

#include <fmt/format.h>

#include "config/token.hpp"
#include "config/utf8.hpp"

namespace nebu::app {

namespace {

// The word may sit anywhere in the key, after lower-casing of ASCII letters only: "Access_Token"
// and "sig2" match, and so does "monkey", because it contains "key".
bool secret_looking_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"token", "secret", "key", "sig", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  // `what` must not be empty: find would then hit at `pos` again and again without moving on, and
  // the loop would not end. The caller checks this.
  for (;;) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string mask_relay_url(std::string_view url, std::string_view token) {
  std::string masked(config::utf8::trim(url));
  // Runs on the whole URL before the query is split, so a token in the path or in a query key is
  // masked too.
  if (!token.empty()) masked = replace_all(masked, token, config::mask_token(token));
  const std::size_t q = masked.find('?');
  if (q == std::string::npos) return masked;

  // Both views point into `masked`, which must stay unchanged until the final format call.
  const std::string_view base = std::string_view(masked).substr(0, q);
  const std::string_view query = std::string_view(masked).substr(q + 1);
  std::string joined;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!first) joined += '&';
    const std::size_t eq = piece.find('=');
    // Only the first "=" splits, so "sig=a=b" becomes "sig=***". A piece without "=" or with
    // nothing after it has no value to hide and is copied as it is.
    if (eq != std::string_view::npos && eq + 1 < piece.size() && secret_looking_key(piece.substr(0, eq))) {
      joined.append(piece.substr(0, eq));
      joined += "=***";
    } else {
      joined.append(piece);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fmt::format("{}?{}", base, joined);
}

}  // namespace nebu::app
