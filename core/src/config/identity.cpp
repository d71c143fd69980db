/*
 * Turns the identity record into JSON text and back, and gives the caller a usable identity even
 * when the file is absent or broken. Loading reads the text, parses it and checks the token; a
 * failure at any of these steps leads to a freshly generated identity, which is written back
 * through the same formatter that save uses. The timestamp functions at the end supply its
 * creation time.
 */
#include "config/identity.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "config/files.hpp"
#include "config/token.hpp"

namespace nebu::config {

rt::Result<Identity, JsonError> Identity::parse(std::string_view text) {
  Identity id;
  const std::array<json::Field, 3> fields = {{
      {"token", true, [&](json::Reader& r) { id.token = r.read_string(); }},
      {"created_utc", false, [&](json::Reader& r) { id.created_utc = r.read_string(); }},
      {"last_relay_url", false, [&](json::Reader& r) { id.last_relay_url = r.read_string(); }},
  }};
  if (auto err = json::parse(text, [&](json::Reader& r) { r.read_struct("Identity", fields); })) {
    return rt::Err(std::move(*err));
  }
  return id;
}

namespace {
// A JSON string with quote, backslash and control characters escaped and
// everything else, non-ASCII included, as it is.
std::string json_string(const std::string& s) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string identity_file_text(const Identity& id) {
  return fmt::format("{{\n  \"token\": {},\n  \"created_utc\": {},\n  \"last_relay_url\": {}\n}}",
                     json_string(id.token), json_string(id.created_utc), json_string(id.last_relay_url));
}

std::error_code Identity::save(const Identity& identity, const std::filesystem::path& path) {
  return write_atomic(path, identity_file_text(identity));
}

Identity Identity::load_or_create(const std::filesystem::path& path) {
  if (auto text = read_text_file(path)) {
    auto parsed = parse(text.value());
    if (parsed && is_valid_token(parsed->token)) return std::move(parsed.value());
    // Broken: keep it for whoever wants to look, under "….json.bad".
    auto bad = path;
    // Only the last extension is exchanged: "config.json" becomes "config.json.bad".
    bad.replace_extension("json.bad");
    std::error_code ignored;
    std::filesystem::rename(path, bad, ignored);
  }
  Identity fresh{generate_token(), now_rfc3339_utc(), ""};
  (void)save(fresh, path);
  // Returned even if saving failed; the token may then not outlive this run.
  return fresh;
}

std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // Rounds towards the past, so the time of day stays non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss hms{time - day};
  const auto nanos = static_cast<long long>(hms.subseconds().count());
  std::string fraction;
  if (nanos == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    // Tested from coarse to fine: 789'000'000 gives ".789", while 789'100'000 falls through to
    // ".789100". Zero padding keeps 5'000'000 as ".005".
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), static_cast<long long>(hms.seconds().count()), fraction);
}

std::string now_rfc3339_utc() {
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace nebu::config
