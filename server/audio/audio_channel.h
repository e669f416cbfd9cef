#pragma once

#include "server/audio/audio_capture.h"
#include "server/websocket/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <iostream>
#include <memory>

namespace vt::server {

// Blocks handed over for sending but not yet written, per connection. Four
// blocks are about 85 ms: a client that stops reading costs this much and,
// when it reads again, hears the present instead of a backlog (the oldest
// pending block is dropped for each new one beyond the bound).
constexpr std::size_t AUDIO_PENDING_BLOCKS = 4;
// The client has nothing to say on this channel; anything larger than this
// closes the connection with 1009.
constexpr std::size_t AUDIO_CLIENT_MESSAGE_LIMIT = 4 * 1024;
// The close code of a connection ended because capture could not recover.
constexpr unsigned short AUDIO_GIVE_UP_CLOSE_CODE = 1011;

// The audio channel of one accepted /ws/audio connection, on the event-loop
// thread; returns when the connection has ended, never throws.
//
// The connection listens to the event loop's AudioCapture (recording from
// `source`) and sends each block as one binary message; the connection owns
// `ws` with its writes, so a write still under way when the connection ends
// finishes (cut short) on its own. Client messages are read and ignored.
// When capture fails for longer than `timing.give_up` the connection is
// closed with AUDIO_GIVE_UP_CLOSE_CODE, so that the page reconnects.
boost::asio::awaitable<void> audio_websocket(std::shared_ptr<platform::AudioSource> source,
                                             std::shared_ptr<WebSocket> ws, std::ostream& log,
                                             AudioCaptureTiming timing = {});

}  // namespace vt::server
