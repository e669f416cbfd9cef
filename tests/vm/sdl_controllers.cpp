/*
 * Drives SDL2's game-controller layer through function pointers looked up in the shared library at
 * run time. The constructor loads the library, fills the pointer table and starts SDL; every other
 * method calls through that table. A caller lists the joysticks, opens one by its index, and then
 * reads buttons and axes through the handle that open() stored, so those reads need a successful
 * open() first. The destructor undoes the steps in reverse.
 */
#include "tests/vm/sdl_controllers.h"

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace vt::test {

// The signatures are written out by hand and must match SDL's C declarations: the lookup is by
// name alone, so neither compiler nor loader would notice a wrong one.
struct SdlControllers::Api {
  void* lib = nullptr;
  int (*Init)(std::uint32_t) = nullptr;
  void (*Quit)() = nullptr;
  const char* (*GetError)() = nullptr;
  void (*GetVersion)(std::uint8_t*) = nullptr;
  void (*PumpEvents)() = nullptr;
  int (*NumJoysticks)() = nullptr;
  const char* (*JoystickNameForIndex)(int) = nullptr;
  std::uint16_t (*JoystickGetDeviceVendor)(int) = nullptr;
  std::uint16_t (*JoystickGetDeviceProduct)(int) = nullptr;
  int (*IsGameController)(int) = nullptr;
  const char* (*GameControllerNameForIndex)(int) = nullptr;
  int (*GameControllerTypeForIndex)(int) = nullptr;
  void* (*GameControllerOpen)(int) = nullptr;
  void (*GameControllerClose)(void*) = nullptr;
  void (*GameControllerUpdate)() = nullptr;
  std::uint8_t (*GameControllerGetButton)(void*, int) = nullptr;
  std::int16_t (*GameControllerGetAxis)(void*, int) = nullptr;

  template <typename F>
  void bind(F& f, const char* name) {
    // F is deduced from the field passed in, so the address is cast to that field's own type. A
    // missing function throws here, by name, instead of crashing at its first call.
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (f == nullptr) throw std::runtime_error(std::string("libSDL2 has no ") + name);
  }
};

SdlControllers::SdlControllers() : api_(std::make_unique<Api>()) {
  api_->lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (api_->lib == nullptr) throw std::runtime_error(std::string("cannot load libSDL2-2.0.so.0: ") + dlerror());
  Api& a = *api_;
  a.bind(a.Init, "SDL_Init");
  a.bind(a.Quit, "SDL_Quit");
  a.bind(a.GetError, "SDL_GetError");
  a.bind(a.GetVersion, "SDL_GetVersion");
  a.bind(a.PumpEvents, "SDL_PumpEvents");
  a.bind(a.NumJoysticks, "SDL_NumJoysticks");
  a.bind(a.JoystickNameForIndex, "SDL_JoystickNameForIndex");
  a.bind(a.JoystickGetDeviceVendor, "SDL_JoystickGetDeviceVendor");
  a.bind(a.JoystickGetDeviceProduct, "SDL_JoystickGetDeviceProduct");
  a.bind(a.IsGameController, "SDL_IsGameController");
  a.bind(a.GameControllerNameForIndex, "SDL_GameControllerNameForIndex");
  a.bind(a.GameControllerTypeForIndex, "SDL_GameControllerTypeForIndex");
  a.bind(a.GameControllerOpen, "SDL_GameControllerOpen");
  a.bind(a.GameControllerClose, "SDL_GameControllerClose");
  a.bind(a.GameControllerUpdate, "SDL_GameControllerUpdate");
  a.bind(a.GameControllerGetButton, "SDL_GameControllerGetButton");
  a.bind(a.GameControllerGetAxis, "SDL_GameControllerGetAxis");
  // Starting the game-controller subsystem starts SDL's joystick subsystem as well, which the
  // joystick calls rely on.
  constexpr std::uint32_t INIT_GAMECONTROLLER = 0x2000;
  if (a.Init(INIT_GAMECONTROLLER) != 0) {
    // Copied before dlclose, because the text lives in memory of the library being unloaded. The
    // destructor does not run when a constructor throws, so the library is closed here.
    const std::string error = a.GetError();
    dlclose(a.lib);
    throw std::runtime_error("SDL_Init: " + error);
  }
}

SdlControllers::~SdlControllers() {
  // The handle must be closed while SDL still runs, and the library unloaded last, since the calls
  // before it execute code inside it.
  if (controller_ != nullptr) api_->GameControllerClose(controller_);
  api_->Quit();
  dlclose(api_->lib);
}

std::string SdlControllers::version() const {
  // SDL_version is three bytes, major, minor and patch, so a plain array can stand in for the
  // struct.
  std::uint8_t v[3] = {};
  api_->GetVersion(v);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::vector<SdlJoystick> SdlControllers::joysticks(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int n = 0;
  for (;;) {
    api_->PumpEvents();
    n = api_->NumJoysticks();
    // SDL is asked at least once, even with a zero wait. The first joystick found ends the wait,
    // so one that appears later is not in the list.
    if (n > 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<SdlJoystick> out;
  for (int i = 0; i < n; ++i) {
    SdlJoystick j;
    const char* name = api_->JoystickNameForIndex(i);
    // SDL may return null for a name, and a std::string must not be built from null.
    j.name = name ? name : "";
    j.vendor = api_->JoystickGetDeviceVendor(i);
    j.product = api_->JoystickGetDeviceProduct(i);
    j.game_controller = api_->IsGameController(i) != 0;
    if (j.game_controller) {
      const char* cname = api_->GameControllerNameForIndex(i);
      j.controller_name = cname ? cname : "";
    }
    j.controller_type = api_->GameControllerTypeForIndex(i);
    out.push_back(std::move(j));
  }
  return out;
}

bool SdlControllers::open(int index) {
  controller_ = api_->GameControllerOpen(index);
  return controller_ != nullptr;
}

int SdlControllers::button(int which) {
  // Without a running event loop SDL refreshes its controller state only when told to, so each
  // read updates first.
  api_->GameControllerUpdate();
  return api_->GameControllerGetButton(controller_, which);
}

int SdlControllers::axis(int which) {
  api_->GameControllerUpdate();
  return api_->GameControllerGetAxis(controller_, which);
}

}  // namespace vt::test
