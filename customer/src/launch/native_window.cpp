/*
 * Runs an ImGui application in one SDL window, drawn through OpenGL 3 or SDL_Renderer.
 * `run_native` opens the shell, has the application created, uploads the fonts, loops until the
 * window closes and destroys the application before the shell. The loop sleeps until input, a wake
 * event or the deadline `next_frame_`, which the application moves with its repaint requests.
 * Other threads wake it through the shared Waker, which may outlive the shell. Each resource is
 * recorded as soon as it exists, so `tear_down` can undo an opening that stopped halfway.
 */
#include "launch/native_window.hpp"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.hpp"

namespace nebu::app {

namespace {

using Clock = std::chrono::steady_clock;

// The few OpenGL 1.1 entry points the shell needs beside ImGui's backend,
// taken from the context (no OpenGL library is linked).
using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
using GLbitfield = unsigned int;
using GLfloat = float;
constexpr GLenum kGlVersion = 0x1F02;
constexpr GLenum kGlTexture2D = 0x0DE1;
constexpr GLenum kGlTexMinFilter = 0x2801;
constexpr GLenum kGlTexMagFilter = 0x2800;
constexpr GLenum kGlTexWrapS = 0x2802;
constexpr GLenum kGlTexWrapT = 0x2803;
constexpr GLint kGlLinear = 0x2601;
constexpr GLint kGlClampToEdge = 0x812F;
constexpr GLenum kGlUnpackRowLength = 0x0CF2;
constexpr GLenum kGlUnpackAlignment = 0x0CF5;
constexpr GLenum kGlRgba = 0x1908;
constexpr GLenum kGlUnsignedByte = 0x1401;
constexpr GLbitfield kGlColorBufferBit = 0x00004000;
constexpr GLenum kGlMaxTextureSize = 0x0D33;

struct GlFunctions {
  const unsigned char*(SDLCALL* GetString)(GLenum) = nullptr;
  void(SDLCALL* GetIntegerv)(GLenum, GLint*) = nullptr;
  void(SDLCALL* GenTextures)(GLsizei, GLuint*) = nullptr;
  void(SDLCALL* DeleteTextures)(GLsizei, const GLuint*) = nullptr;
  void(SDLCALL* BindTexture)(GLenum, GLuint) = nullptr;
  void(SDLCALL* TexParameteri)(GLenum, GLenum, GLint) = nullptr;
  void(SDLCALL* PixelStorei)(GLenum, GLint) = nullptr;
  void(SDLCALL* TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
  void(SDLCALL* Viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
  void(SDLCALL* ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
  void(SDLCALL* Clear)(GLbitfield) = nullptr;

  // Needs a current context, since on some platforms the addresses belong to it. The chain stops
  // at the first missing name and leaves the later pointers null, which is why `tear_down` tests
  // DeleteTextures before using it.
  bool load() {
    auto get = [](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(SDL_GL_GetProcAddress(name));
      return fn != nullptr;
    };
    return get(GetString, "glGetString") && get(GetIntegerv, "glGetIntegerv") && get(GenTextures, "glGenTextures") &&
           get(DeleteTextures, "glDeleteTextures") && get(BindTexture, "glBindTexture") &&
           get(TexParameteri, "glTexParameteri") && get(PixelStorei, "glPixelStorei") &&
           get(TexImage2D, "glTexImage2D") && get(Viewport, "glViewport") && get(ClearColor, "glClearColor") &&
           get(Clear, "glClear");
  }
};

// SDL gives an empty string when no error is set; the fallback keeps the messages built from this
// readable.
std::string sdl_error() {
  const char* e = SDL_GetError();
  return (e && *e) ? e : "unknown SDL error";
}

// The SDL user event that wakes the loop. Registered once per process.
Uint32 wake_event_type() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

// Wakes the event loop from any thread. It outlives the window (the status
// keeps the callback); once closed it does nothing. One wake event at a time
// is in the queue.
struct Waker {
  // Guards `open`, and is held during the push too, so `close` cannot return while another thread
  // is still handing SDL an event.
  std::mutex m;
  bool open = true;
  std::atomic<bool> queued{false};
  Uint32 type = 0;

  void wake() {
    // Only the call that turns the flag from false to true goes on: ten calls before the loop
    // handles the event push one event.
    if (queued.exchange(true)) return;
    std::lock_guard lk(m);
    if (!open) return;
    SDL_Event ev{};
    ev.type = type;
    // SDL returns 1 only when the event was queued. After a filtered or failed push the flag is
    // cleared, or each later wake would be swallowed.
    if (SDL_PushEvent(&ev) != 1) queued.store(false);
  }
  void close() {
    std::lock_guard lk(m);
    open = false;
  }
};

class Shell final : public Gui {
 public:
  // The type is set before a callback can be handed out, so `wake` can read it on other threads
  // without a race.
  explicit Shell(RendererKind kind) : kind_(kind) { waker_->type = wake_event_type(); }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override { tear_down(); }

  // Everything up to the application: nullopt or the error.
  std::optional<std::string> open(const WindowOptions& o);
  // The installed fonts' atlas to the renderer; false when it cannot hold it.
  bool upload_fonts();
  // The event loop until the window is closed.
  void run(GuiApp& app);
  void tear_down();

  ImGuiContext* imgui() override { return ctx_; }
  // `next_frame_` has no lock, so this and the delayed form belong on the loop's thread; other
  // threads use `repaint_callback`.
  void request_repaint() override { next_frame_ = Clock::now(); }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    // The earliest request wins: 500 ms and then 100 ms in one frame give a deadline 100 ms away,
    // and a later request cannot postpone it.
    next_frame_ = std::min(next_frame_, Clock::now() + delay);
  }
  std::function<void()> repaint_callback() override {
    // The callback holds the Waker and not the shell, so calling it after the shell is gone
    // touches no freed memory.
    return [w = waker_] { w->wake(); };
  }
  void copy_text(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
  // SDL 2 has no view of the desktop's colour scheme; the platform has.
  SystemTheme system_theme() override {
    const auto dark = platform::desktop_prefers_dark();
    if (!dark) return SystemTheme::Unknown;
    return *dark ? SystemTheme::Dark : SystemTheme::Light;
  }
  std::optional<Texture> upload_texture(std::string_view name, const std::uint8_t* rgba, int w, int h) override;

 private:
  std::optional<std::string> open_renderer();
  void frame(GuiApp& app);

  RendererKind kind_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  GlFunctions glf_;
  ImGuiContext* ctx_ = nullptr;
  // These flags turn true only once their step has succeeded, and `tear_down` shuts down just what
  // they mark.
  bool platform_backend_ = false;
  bool renderer_backend_ = false;
  bool video_ = false;
  // Each uploaded texture stays here until `tear_down` frees it; the copies handed out carry the
  // same id and must not be used after that.
  std::vector<Texture> textures_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Clock::time_point next_frame_ = Clock::now();
  bool quit_ = false;
};

// Stops at the first failing step and returns its error; what was opened by then is left to the
// destructor. The order matters: the window needs the video subsystem, the renderer needs the
// window, and ImGui's backends need both.
std::optional<std::string> Shell::open(const WindowOptions& o) {
  // Windows: logical points, with the drawable in pixels.
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_SCALING, "1");
  SDL_SetHint(SDL_HINT_APP_NAME, o.title.c_str());
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return "could not start the video subsystem: " + sdl_error();
  video_ = true;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (is_invisible_video_driver(driver))
    return std::string("no display: SDL's only video driver here is \"") + (driver ? driver : "none") +
           "\", which shows nothing";

  // The window stays hidden until the last step has succeeded, so a failed opening never flashes
  // an empty window.
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
  if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (kind_ == RendererKind::OpenGl) {
    // SDL reads these attributes when it creates the window and the context, so they must be set
    // before both. Depth and stencil are 0 because ImGui's flat drawing uses neither.
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    flags |= SDL_WINDOW_OPENGL;
  }
  window_ = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, o.inner_width,
                             o.inner_height, flags);
  if (!window_) return "could not create the window: " + sdl_error();
  // The pixel data must be exactly 4 bytes per pixel, such as 4096 bytes for 32 x 32, or SDL would
  // read past its end. An icon that does not fit is skipped and the window opens without it.
  if (o.icon && o.icon->width > 0 && o.icon->height > 0 &&
      o.icon->rgba.size() == static_cast<std::size_t>(o.icon->width) * o.icon->height * 4) {
    // The surface borrows the icon's pixels without copying them. SDL makes its own copy for the
    // window, so the surface can be freed right after.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(o.icon->rgba.data()), o.icon->width,
                                                        o.icon->height, 32, o.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
      SDL_SetWindowIcon(window_, s);
      SDL_FreeSurface(s);
    }
  }

  if (auto err = open_renderer()) return err;
  // Only now: an SDL_Renderer that draws with OpenGL recreates the X window
  // of a window made without SDL_WINDOW_OPENGL, and the new one would carry
  // no minimum size.
  SDL_SetWindowMinimumSize(window_, o.min_width, o.min_height);

  IMGUI_CHECKVERSION();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window keeps nothing on disk
  io.LogFilename = nullptr;
  if (kind_ == RendererKind::OpenGl) {
    platform_backend_ = ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    if (!platform_backend_) return std::string("could not start ImGui's SDL backend");
    // GLSL 1.30 is the shader language of OpenGL 3.0, the version asked for above.
    renderer_backend_ = ImGui_ImplOpenGL3_Init("#version 130");
    if (!renderer_backend_) return std::string("could not start ImGui's OpenGL 3 backend");
  } else {
    platform_backend_ = ImGui_ImplSDL2_InitForSDLRenderer(window_);
    if (!platform_backend_) return std::string("could not start ImGui's SDL backend");
    renderer_backend_ = ImGui_ImplSDLRenderer_Init(renderer_);
    if (!renderer_backend_) return std::string("could not start ImGui's SDL_Renderer backend");
  }
  SDL_ShowWindow(window_);
  return std::nullopt;
}

std::optional<std::string> Shell::open_renderer() {
  if (kind_ == RendererKind::Gpu) {
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "1");
    // With index -1 and no flags SDL chooses the driver itself, and that may be a software one.
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_) return "could not create the SDL renderer: " + sdl_error();
    return std::nullopt;
  }
  gl_ = SDL_GL_CreateContext(window_);
  if (!gl_) return "could not create the OpenGL context: " + sdl_error();
  if (SDL_GL_MakeCurrent(window_, gl_) != 0) return "could not use the OpenGL context: " + sdl_error();
  if (!glf_.load()) return "could not load the OpenGL functions: " + sdl_error();
  const char* version = reinterpret_cast<const char*>(glf_.GetString(kGlVersion));
  if (!version) return std::string("could not read the OpenGL version");
  // atoi reads only the leading digits: "4.6.0" gives 4 and passes, "2.1" gives 2 and is refused.
  // A text that starts with letters, as OpenGL ES versions do, gives 0 and is refused as well.
  if (std::atoi(version) < 3) return std::string("OpenGL 3.0 or newer is needed, the driver offers ") + version;
  SDL_GL_SetSwapInterval(1);  // no vsync is fine too
  return std::nullopt;
}

// Takes tightly packed rows of w * 4 bytes. Null pixels, an empty size or a texture the renderer
// refuses to create give nullopt, and nothing is added to `textures_`.
std::optional<Texture> Shell::upload_texture(std::string_view name, const std::uint8_t* rgba, int w, int h) {
  if (!rgba || w <= 0 || h <= 0) return std::nullopt;
  Texture t{std::string(name), nullptr, w, h};
  if (kind_ == RendererKind::Gpu) {
    SDL_Texture* tex = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!tex) return std::nullopt;
    SDL_UpdateTexture(tex, nullptr, rgba, w * 4);
    SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(tex, SDL_ScaleModeLinear);
    t.id = tex;
  } else {
    // Starts at 0 so that a query that writes nothing refuses the texture instead of comparing
    // with garbage.
    GLint max = 0;
    glf_.GetIntegerv(kGlMaxTextureSize, &max);
    if (w > max || h > max) return std::nullopt;
    GLuint id = 0;
    glf_.GenTextures(1, &id);
    if (id == 0) return std::nullopt;
    glf_.BindTexture(kGlTexture2D, id);
    // OpenGL's default minifying filter expects mipmaps. Only level 0 is uploaded, so without this
    // line the texture would be incomplete and could not be sampled properly.
    glf_.TexParameteri(kGlTexture2D, kGlTexMinFilter, kGlLinear);
    glf_.TexParameteri(kGlTexture2D, kGlTexMagFilter, kGlLinear);
    glf_.TexParameteri(kGlTexture2D, kGlTexWrapS, kGlClampToEdge);
    glf_.TexParameteri(kGlTexture2D, kGlTexWrapT, kGlClampToEdge);
    // Unpack settings belong to the context and may hold values left by other uploads. A row
    // length of 0 means rows of exactly `w` pixels; an alignment of 4 adds no padding, as a row is
    // a multiple of 4 bytes.
    glf_.PixelStorei(kGlUnpackRowLength, 0);
    glf_.PixelStorei(kGlUnpackAlignment, 4);
    glf_.TexImage2D(kGlTexture2D, 0, static_cast<GLint>(kGlRgba), w, h, 0, kGlRgba, kGlUnsignedByte, rgba);
    // The OpenGL name travels inside the pointer-sized id; `tear_down` casts it back the same way.
    t.id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
  }
  textures_.push_back(t);
  return t;
}

bool Shell::upload_fonts() {
  if (kind_ == RendererKind::OpenGl) return ImGui_ImplOpenGL3_CreateDeviceObjects();
  if (!ImGui_ImplSDLRenderer_CreateDeviceObjects()) return false;
  // The backend's atlas texture takes SDL's default nearest sampling, which
  // turns glyphs at half-pixel positions (every other line of 11.5-point
  // text) into their neighbours in the atlas; the OpenGL 3 backend samples
  // linearly. A renderer that refused would still draw the text, as before.
  if (auto* atlas = static_cast<SDL_Texture*>(ImGui::GetIO().Fonts->TexID))
    SDL_SetTextureScaleMode(atlas, SDL_ScaleModeLinear);
  return true;
}

void Shell::frame(GuiApp& app) {
  // Deadline of the next frame: none until the application asks for one.
  next_frame_ = Clock::time_point::max();
  if (kind_ == RendererKind::OpenGl)
    ImGui_ImplOpenGL3_NewFrame();
  else
    ImGui_ImplSDLRenderer_NewFrame();
  // The SDL backend fills in window size, elapsed time and mouse state, which ImGui::NewFrame
  // reads, so it has to come first.
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  app.update(*this);
  ImGui::Render();

  // Read after `update`, so a style change made in this frame already colours the background.
  const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  if (kind_ == RendererKind::OpenGl) {
    const ImGuiIO& io = ImGui::GetIO();
    // DisplaySize is in logical points and the viewport in pixels: 800 x 600 at scale 2 gives 1600
    // x 1200.
    glf_.Viewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                  static_cast<GLsizei>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
    glf_.ClearColor(clear.x, clear.y, clear.z, 1.0f);
    glf_.Clear(kGlColorBufferBit);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
  } else {
    SDL_SetRenderDrawColor(renderer_, static_cast<Uint8>(clear.x * 255), static_cast<Uint8>(clear.y * 255),
                           static_cast<Uint8>(clear.z * 255), 255);
    SDL_RenderClear(renderer_);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    SDL_RenderPresent(renderer_);
  }
}

void Shell::run(GuiApp& app) {
  const Uint32 id = SDL_GetWindowID(window_);
  // Two frames first: windows that fit their contents learn their size in
  // the first one.
  frame(app);
  // Overrides whatever deadline the first frame set, so the second frame is drawn without waiting.
  next_frame_ = Clock::now();
  while (!quit_) {
    bool input = false;
    bool wake = false;
    auto handle = [&](const SDL_Event& ev) {
      if (ev.type == waker_->type) {
        // Cleared before the frame is drawn: a wake that arrives while `update` runs then queues a
        // new event and gets its own frame. Clearing it afterwards would lose that wake.
        waker_->queued.store(false);
        wake = true;
        return;
      }
      ImGui_ImplSDL2_ProcessEvent(&ev);
      if (ev.type == SDL_QUIT) quit_ = true;
      if (ev.type == SDL_WINDOWEVENT && ev.window.windowID == id && ev.window.event == SDL_WINDOWEVENT_CLOSE)
        quit_ = true;
      // Any event other than the wake counts as input, window events such as resizing and exposure
      // included.
      input = true;
    };

    SDL_Event ev;
    const auto now = Clock::now();
    bool got;
    // A frame is already due, so events are only collected and the loop does not sleep.
    if (next_frame_ <= now) {
      got = SDL_PollEvent(&ev) == 1;
    } else {
      // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
      // deadline.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame_ - now).count();
      // Without a deadline the wait is enormous, and the cap keeps it within an int. A timeout
      // before the deadline draws nothing; the loop just waits again.
      got = SDL_WaitEventTimeout(&ev, static_cast<int>(std::min<long long>(wait, 1000))) == 1;
    }
    if (got) {
      handle(ev);
      while (SDL_PollEvent(&ev) == 1) handle(ev);
    }
    if (quit_) break;
    if (input || wake || next_frame_ <= Clock::now()) {
      frame(app);
      // Input earns a second frame at once, because layout that depends on the previous frame
      // settles only then. That one has no new input, so the application's own deadline holds
      // again: a single click draws two frames and then the loop rests.
      if (input) next_frame_ = Clock::now();
    }
  }
}

// Releases in reverse order of opening. The Waker closes first, so no other thread pushes events
// while SDL shuts down. Handles and flags are reset on the way, which makes a second call
// harmless.
void Shell::tear_down() {
  waker_->close();
  if (ctx_) {
    // The backend shutdowns work on the current ImGui context, which need not be this one by now.
    ImGui::SetCurrentContext(ctx_);
    // Textures go while the renderer or OpenGL context that owns them still exists; both are
    // destroyed further down.
    for (auto& t : textures_) {
      if (kind_ == RendererKind::Gpu) {
        SDL_DestroyTexture(static_cast<SDL_Texture*>(t.id));
      } else if (glf_.DeleteTextures) {
        const auto gid = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(t.id));
        glf_.DeleteTextures(1, &gid);
      }
    }
    textures_.clear();
    if (renderer_backend_) {
      if (kind_ == RendererKind::OpenGl)
        ImGui_ImplOpenGL3_Shutdown();
      else
        ImGui_ImplSDLRenderer_Shutdown();
    }
    if (platform_backend_) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(ctx_);
    ctx_ = nullptr;
  }
  if (renderer_) SDL_DestroyRenderer(renderer_);
  renderer_ = nullptr;
  if (gl_) SDL_GL_DeleteContext(gl_);
  gl_ = nullptr;
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  video_ = false;
}

}  // namespace

// SDL's "offscreen" and "dummy" drivers start without a display but show nothing. Null, meaning no
// driver is active, counts as invisible too.
bool is_invisible_video_driver(const char* name) {
  return !name || std::strcmp(name, "offscreen") == 0 || std::strcmp(name, "dummy") == 0;
}

// Returns nullopt after a normal close, otherwise the reason the window could not run. `app` is
// declared after `shell`, so on an early return as well the application is destroyed first.
std::optional<std::string> run_native(const WindowOptions& options, const AppCreator& create) {
  Shell shell(options.renderer);
  if (auto err = shell.open(options)) return err;
  std::unique_ptr<GuiApp> app = create(shell);
  if (!app) return std::string("the application was not created");
  // The fonts the application installed go to the renderer before the first
  // frame; an atlas the renderer cannot hold would leave every text blank.
  if (!shell.upload_fonts()) return std::string("could not upload the font atlas");
  shell.run(*app);
  app->on_exit();
  // Destroyed here, while the window, the ImGui context and the uploaded textures are all still
  // alive for its destructor.
  app.reset();
  return std::nullopt;
}

}  // namespace nebu::app
