#pragma once

#include "platform/audio_source.h"
#include "server/control/input_messages.h"
#include "server/ocr/ocr_services.h"
#include "server/state/devices.h"
#include "server/state/feed_settings.h"
#include "server/state/launch_throttle.h"
#include "server/state/ocr_settings.h"

#include <filesystem>
#include <memory>

namespace vt::server {

class FeedEncoder;
class WorkTeam;

// The process-wide objects of the server, created by start-up and kept for
// the life of the process; each layer is handed only its part. Only the feed
// settings (atomics, read by feed threads) and the OCR settings (event-loop
// thread only) change after start-up.
struct ServerState {
  std::filesystem::path resource_dir;

  Devices devices;

  FeedSettings feed;
  // The one encoder behind every video feed, made by the first feed
  // (event-loop thread only).
  std::shared_ptr<FeedEncoder> feed_encoder;
  // The threads that split each frame's resize and JPEG, made by serving
  // (nothing: the encoder works alone).
  std::shared_ptr<WorkTeam> feed_team;

  OcrSettings ocr;
  OcrServices ocr_services;

  LaunchThrottle launches;  // event-loop thread only

  // Shared with the audio capture threads, which may outlive a connection.
  std::shared_ptr<platform::AudioSource> audio;
  // Whether the sound server answered at start-up.
  bool SOUND_AVAILABLE = false;

  // What the control messages of a /ws connection act on.
  ControlTargets control_targets() { return {devices, feed, ocr}; }
};

}  // namespace vt::server
