// The desktop facts the window launcher asks for.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/scoped_env.hpp"

namespace nebu::platform {
namespace {

TEST(Desktop, ARemoteSessionIsOneWithSshOrXrdp) {
  struct Case {
    std::optional<std::string> ssh, xrdp;
    bool remote;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"10.0.0.1 50000 10.0.0.2 22", std::nullopt, true},
      {std::nullopt, "1", true},
      {"", std::nullopt, true},  // set, even empty
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the variables of one case are set apart from those of the next.
    testing::ScopedEnv env;
    env.set("SSH_CONNECTION", c.ssh).set("XRDP_SESSION", c.xrdp);
    // An unset variable prints as "-", so a failure of the fourth row reads " / -" and can be told
    // from the first, "- / -".
    EXPECT_EQ(is_remote_session(), c.remote) << c.ssh.value_or("-") << " / " << c.xrdp.value_or("-");
  }
}

TEST(Desktop, NothingHereSaysLightOrDark) { EXPECT_FALSE(desktop_prefers_dark()); }

}  // namespace
}  // namespace nebu::platform
