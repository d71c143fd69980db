// The renderer fallback: candidate order, the failure texts, the marker and
// the error file, the fatal-error hook's silence while a renderer remains.
// Attempts here are stand-ins that fail, create the real application in a
// window-less shell, or throw; the real window is tested under Xvfb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/fake_gui.hpp"
#include "config/temp_dir.hpp"
#include "launch/run_window_detail.hpp"
#include "rt/panic.hpp"

namespace nebu::app::detail {
namespace {

using nebu::testing::read_file;
using nebu::testing::TempDir;
using nebu::testing::write_file;
namespace fs = std::filesystem;

const RendererCandidate kGpu{"sdlr", RendererKind::Gpu};
const RendererCandidate kGl{"ogl3", RendererKind::OpenGl};

// A pinned choice yields a single candidate and so no fallback, whether or not the session is
// remote. Only Auto yields both, and the remote flag just swaps their order: sdlr then ogl3
// locally, ogl3 then sdlr remotely.
TEST(Candidates, ChoiceAndRemoteSession) {
  using V = std::vector<RendererCandidate>;
  EXPECT_EQ(renderer_candidates(RendererChoice::OpenGl, false), V{kGl});
  EXPECT_EQ(renderer_candidates(RendererChoice::OpenGl, true), V{kGl});
  EXPECT_EQ(renderer_candidates(RendererChoice::Gpu, true), V{kGpu});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(renderer_candidates(RendererChoice::Auto, false), (V{kGpu, kGl}));
  EXPECT_EQ(renderer_candidates(RendererChoice::Auto, true), (V{kGl, kGpu}));
}

TEST(WindowOptions, TitleSizesAndTheLogoAsIcon) {
  const auto o = window_options(RendererKind::OpenGl);
  EXPECT_EQ(o.title, "TARNO ADB ZOLT");
  EXPECT_EQ(o.inner_width, 1000);
  EXPECT_EQ(o.inner_height, 760);
  EXPECT_EQ(o.min_width, 780);
  EXPECT_EQ(o.min_height, 560);
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(o.renderer, RendererKind::OpenGl);
  // Must stop the test here when there is no icon, because the lines below dereference it.
  ASSERT_TRUE(o.icon);
  EXPECT_EQ(o.icon->width, 512);
  EXPECT_EQ(o.icon->height, 512);
  // Four bytes per pixel without row padding: 512 * 512 * 4 = 1048576.
  EXPECT_EQ(o.icon->rgba.size(), 512u * 512u * 4u);
}

// What one stand-in attempt does.
enum class Act { FailEarly, CreateAndClose, CreateThenFail, ThrowPanic, ThrowException, ThrowOther };

// Drives run_attempts with scripted attempts and records what each one could observe while it ran:
// its environment variable and the pending flag. The marker and the error file live in a temporary
// folder of the test's own.
class RunAttempts : public ::testing::Test {
 protected:
  // The variable is cleared first so that a value seen during an attempt cannot come from the
  // environment of the test process.
  void SetUp() override {
    ::unsetenv("NEBU_BRIDGE_RENDERER");
    marker_.file = dir_ / "nebu-bridge-window-7.ok";
    options_.settings.relay_url = "ws://127.0.0.1:9";
    options_.settings.relay_urls = {"ws://127.0.0.1:9"};
    options_.settings.token = "TOKENabcdefgh1234";
    options_.log_buffer = logging::LogBuffer::create(64);
    options_.logs_dir = dir_ / "logs";
    // The pending flag is sampled at the moment of the call, since it has changed by the time
    // run_attempts returns. The hook captures this fixture, so TearDown has to put the previous
    // one back before the fixture is destroyed.
    previous_hook_ = rt::set_panic_hook([this](const std::string& d) {
      hook_calls_.push_back({d, another_renderer_pending.load()});
    });
  }
  void TearDown() override { rt::set_panic_hook(previous_hook_); }

  // Plays acts[0] for the first attempt, acts[1] for the second and so on. An attempt beyond the
  // script throws from at() instead of reading past the end. The result is empty on success, else
  // the collected failure text.
  std::optional<std::string> run(std::vector<RendererCandidate> candidates, std::vector<Act> acts) {
    std::size_t k = 0;
    auto attempt = [&, acts](const RendererCandidate& c, const fs::path& folder,
                             const AppCreator& create) -> std::optional<std::string> {
      EXPECT_EQ(folder, dir_.path());
      seen_.push_back({c.name, ::getenv("NEBU_BRIDGE_RENDERER"), another_renderer_pending.load()});
      const Act act = acts.at(k++);
      if (act == Act::CreateAndClose || act == Act::CreateThenFail) {
        nebu::testing::FakeGui gui;
        // Creating the application is what writes the marker, so the file is checked right after
        // it. The application is declared after the gui and is therefore destroyed before it.
        auto app = create(gui);
        EXPECT_EQ(read_file(marker_.file), "window created");
        if (act == Act::CreateThenFail) return std::string("swap chain lost");
        return std::nullopt;
      }
      if (act == Act::ThrowPanic) rt::panic("shader compile failed");
      if (act == Act::ThrowException) throw std::runtime_error("bad driver");
      // An int carries no message, which forces the generic text for the failure.
      if (act == Act::ThrowOther) throw 42;
      return std::string("No available video device");
    };
    return run_attempts(options_, candidates, marker_, dir_.path(), attempt);
  }

  struct Seen {
    std::string name;
    std::string env;
    bool pending;
  };
  TempDir dir_;
  LaunchOptions options_;
  StartupMarker marker_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, bool>> hook_calls_;
  rt::PanicHook previous_hook_;
};

TEST_F(RunAttempts, AFallbackThatWorksLeavesNoTrace) {
  write_file(dir_ / "nebu-bridge-startup-error.txt", "from an earlier start");
  auto r = run({kGpu, kGl}, {Act::FailEarly, Act::CreateAndClose});
  EXPECT_FALSE(r);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].env, "sdlr");
  // The flag is true only while a later candidate is left: with two candidates, true for the first
  // and false for the second.
  EXPECT_TRUE(seen_[0].pending);
  EXPECT_EQ(seen_[1].env, "ogl3");
  EXPECT_FALSE(seen_[1].pending);
  EXPECT_FALSE(another_renderer_pending.load());
  EXPECT_FALSE(fs::exists(marker_.file));
  // A success also removes the error file left by an earlier start.
  EXPECT_FALSE(fs::exists(dir_ / "nebu-bridge-startup-error.txt"));
  EXPECT_TRUE(hook_calls_.empty());
}

TEST_F(RunAttempts, EveryRendererFailingGivesOneLineEachAndMarksTheReport) {
  auto r = run({kGl, kGpu}, {Act::FailEarly, Act::FailEarly});
  ASSERT_TRUE(r);
  // One line per candidate in the order tried, joined by a newline with none at the end.
  EXPECT_EQ(*r,
            "ogl3: window could not be created with ogl3: No available video device\n"
            "sdlr: window could not be created with sdlr: No available video device");
  // After a total failure the marker file stays, with new content, whereas a success deletes it.
  EXPECT_EQ(read_file(marker_.file), "already reported");
  EXPECT_FALSE(another_renderer_pending.load());
  EXPECT_EQ(seen_[0].env, "ogl3");  // the OpenGL renderer first, as in a remote session
}

TEST_F(RunAttempts, AnErrorAfterTheWindowExistedHasNoPrefixAndTheNextIsTried) {
  auto r = run({kGpu, kGl}, {Act::CreateThenFail, Act::CreateAndClose});
  EXPECT_FALSE(r);
  ASSERT_EQ(seen_.size(), 2u);

  // The flag belongs to marker_ and outlives a run. Clearing it makes the second run depend on its
  // own first attempt to set it again.
  marker_.window_created->store(false);
  seen_.clear();
  r = run({kGpu, kGl}, {Act::CreateThenFail, Act::FailEarly});
  ASSERT_TRUE(r);
  // The flag stays set for the second attempt too: both without the prefix.
  EXPECT_EQ(*r, "sdlr: swap chain lost\nogl3: No available video device");
}

TEST_F(RunAttempts, FatalErrorsBecomeFailuresAndTheHookIsQuietWhileOneRemains) {
  auto r = run({kGpu, kGl}, {Act::ThrowPanic, Act::ThrowException});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "sdlr: window could not be created with sdlr: panicked: shader compile failed\n"
            "ogl3: window could not be created with ogl3: panicked: bad driver");
  // The hook saw both, the first while another renderer was pending (the
  // start-up hook then stays silent), the last not.
  ASSERT_EQ(hook_calls_.size(), 2u);
  EXPECT_TRUE(hook_calls_[0].second);
  // The hook gets the longer text with a location, while the failure line above carries only the
  // message.
  EXPECT_NE(hook_calls_[0].first.find("panicked at "), std::string::npos);
  EXPECT_NE(hook_calls_[0].first.find(":\nshader compile failed"), std::string::npos);
  EXPECT_FALSE(hook_calls_[1].second);

  // The records add up across runs, so they are emptied for the indexes below to mean this run.
  hook_calls_.clear();
  seen_.clear();
  r = run({kGl}, {Act::ThrowOther});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ogl3: window could not be created with ogl3: panicked: renderer panicked");
  // One candidate: never pending, so the hook reports it.
  EXPECT_FALSE(seen_[0].pending);
  ASSERT_EQ(hook_calls_.size(), 1u);
  EXPECT_FALSE(hook_calls_[0].second);
}

TEST(SoftwareOpenGlStep, NothingToDoWithoutACarriedLibrary) {
  TempDir t;
  provide_software_opengl(t.path());
  // The folder starts empty, so any file written by the step would show here.
  EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
}  // namespace nebu::app::detail
