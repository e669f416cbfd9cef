#include "server/startup.h"

#include <iostream>

namespace vt::server {

std::unique_ptr<ServerState> start_up(const std::filesystem::path& resource_dir) {
  auto state = std::make_unique<ServerState>();

  try {
    state->devices.gamepad = platform::make_virtual_gamepad();
    state->devices.GAMEPAD_AVAILABLE = true;
    std::cout << "Virtual Gamepad Initialized" << std::endl;
  } catch (const std::exception& e) {
    state->devices.gamepad.reset();
    state->devices.GAMEPAD_AVAILABLE = false;
    // The platform's error says what to do on this system (which module to
    // load, which permission to get).
    std::cout << "Virtual Gamepad Disabled: " << e.what() << std::endl;
  }

  // The HTTP application and the template renderer need no set-up beyond the
  // template folder: the page is read and rendered per request.
  state->resource_dir = resource_dir;

  auto input = platform::make_input_controllers();
  state->devices.mouse = std::move(input.mouse);
  state->devices.keyboard = std::move(input.keyboard);
  std::cout << "Input: " << platform::input_backend() << std::endl;

  state->feed.JPEG_QUALITY = 60;
  state->feed.SCALE_FACTOR = 0.8;

  state->devices.camera = platform::make_screen_grabber();
  std::cout << "Screen capture: " << platform::screen_capture_backend() << std::endl;
  // Both open their display connection only when a client first needs them.
  state->devices.pointer = platform::make_pointer_watcher();
  state->devices.clipboard = platform::make_clipboard();
  state->uri_opener = platform::make_uri_opener();
  state->audio = platform::make_audio_source();
  // One question to the sound server, for /api/health; a missing one costs
  // the sound only, and each audio connection asks again.
  try {
    state->audio->default_speaker(std::stop_token{});
    state->SOUND_AVAILABLE = true;
  } catch (const std::exception&) {
    state->SOUND_AVAILABLE = false;
  }

  state->ocr.OCR_ENABLED = false;
  state->ocr.OCR_RECT.reset();
  state->ocr_services.OCR_ENGINE.reset();

  state->ocr_services.TRANSLATOR = platform::make_translator("auto", "tr");

  try {
    state->ocr_services.OCR_ENGINE = platform::make_ocr_engine();
    std::cout << "OCR Engine Initialized: " << state->ocr_services.OCR_ENGINE->language_name() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "OCR Engine Init Failed: " << e.what() << std::endl;
  }
  return state;
}

}  // namespace vt::server
