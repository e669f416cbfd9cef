#pragma once

#include "platform/audio_source.h"
#include "platform/uri_opener.h"
#include "server/control/input_messages.h"
#include "server/ocr/ocr_services.h"
#include "server/state/devices.h"
#include "server/state/feed_settings.h"
#include "server/state/launch_throttle.h"
#include "server/state/ocr_settings.h"

#include <filesystem>
#include <memory>

namespace vt::server {

class FeedHub;
class WorkTeam;

// The process-wide objects of the server, created by start-up and kept for
// the life of the process; each layer is handed only its part. Only the feed
// settings (atomics, read by feed threads) and the OCR settings (event-loop
// thread only) change after start-up.
struct ServerState {
  std::filesystem::path resource_dir;

  Devices devices;

  FeedSettings feed;
  // Makes the parts of every video feed, made by serving.
  std::shared_ptr<FeedHub> feed_hub;
  // The threads that split each frame's resize and JPEG, made by serving
  // (nothing: the encoder works alone).
  std::shared_ptr<WorkTeam> feed_team;

  OcrSettings ocr;
  OcrServices ocr_services;

  LaunchThrottle launches;  // event-loop thread only
  std::unique_ptr<platform::UriOpener> uri_opener;

  // Shared with the event loop's one sound capture (server/audio/audio_capture.h).
  std::shared_ptr<platform::AudioSource> audio;
  // Whether the sound server answered at start-up.
  bool SOUND_AVAILABLE = false;

  // What the control messages of a /ws connection act on.
  ControlTargets control_targets() { return {devices, feed, ocr}; }
};

}  // namespace vt::server
