#pragma once

#include "platform/audio_source.h"
#include "platform/gamepad.h"
#include "platform/input.h"
#include "platform/ocr_engine.h"
#include "platform/screen_grabber.h"
#include "platform/translator.h"
#include "server/state/launch_throttle.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vt::server {

class FeedEncoder;
class SharedOcr;
class WorkTeam;

// The OCR region exactly as a client sent it: x, y, w, h, unconverted.
using OcrRect = std::array<nlohmann::json, 4>;

// The process-wide objects of the server, created by start-up and kept for the
// life of the process. Only the stream settings (atomics, read by feed threads)
// and the OCR settings (event-loop thread only) change after start-up.
struct ServerState {
  std::filesystem::path resource_dir;

  std::unique_ptr<platform::VirtualGamepad> gamepad;
  bool GAMEPAD_AVAILABLE = false;

  std::unique_ptr<platform::MouseController> mouse;
  std::unique_ptr<platform::KeyboardController> keyboard;

  std::atomic<double> SCALE_FACTOR{0.8};
  std::atomic<int> JPEG_QUALITY{60};

  std::unique_ptr<platform::ScreenGrabber> camera;
  // The one encoder behind every video feed, made by the first feed
  // (event-loop thread only).
  std::shared_ptr<FeedEncoder> feed_encoder;
  // The threads that split each frame's resize and JPEG, made by serving
  // (nothing: the encoder works alone).
  std::shared_ptr<WorkTeam> feed_team;

  bool OCR_ENABLED = false;
  std::optional<OcrRect> OCR_RECT;
  // The screen-text work every OCR loop shares, kept alive by the loops
  // (event-loop thread only).
  std::weak_ptr<SharedOcr> shared_ocr;
  std::unique_ptr<platform::Translator> TRANSLATOR;
  std::unique_ptr<platform::OcrEngine> OCR_ENGINE;

  LaunchThrottle launches;  // event-loop thread only

  // Shared with the audio capture threads, which may outlive a connection.
  std::shared_ptr<platform::AudioSource> audio;
  // Whether the sound server answered at start-up.
  bool SOUND_AVAILABLE = false;
  static constexpr int SAMPLE_RATE = 48000;
  static constexpr int BLOCK_SIZE = 1024;
};

}  // namespace vt::server
