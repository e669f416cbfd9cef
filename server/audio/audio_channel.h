#pragma once

#include "platform/audio_source.h"
#include "server/control_channel/control_channel.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace vt::server {

// The format of every capture: frames per second, and frames per block sent.
constexpr int SAMPLE_RATE = 48000;
constexpr int BLOCK_SIZE = 1024;

// Blocks handed over for sending but not yet written, per connection. Four
// blocks are about 85 ms: a client that stops reading costs this much and,
// when it reads again, hears the present instead of a backlog (the oldest
// pending block is dropped for each new one beyond the bound).
constexpr std::size_t AUDIO_PENDING_BLOCKS = 4;
// The client has nothing to say on this channel; anything larger than this
// closes the connection with 1009.
constexpr std::size_t AUDIO_CLIENT_MESSAGE_LIMIT = 4 * 1024;

// The loopback device of `speaker`: the first device with its identifier,
// else the first with its name.
std::optional<platform::AudioDevice> choose_loopback(const platform::AudioDevice& speaker,
                                                     const std::vector<platform::AudioDevice>& devices);

// The audio channel of one accepted /ws/audio connection, on the event-loop
// thread; returns when the connection has ended, never throws.
//
// A capture thread of its own records the PC's sound from `source` (kept alive by it) in
// blocks of BLOCK_SIZE frames at SAMPLE_RATE and hands each block to the
// event loop, which sends it as one binary message of 32-bit little-endian
// floats, interleaved by frame. Client messages are read and ignored. When
// the connection ends the stop signal is set: the thread hands over nothing
// more, closes its recorder after the block under way and ends. The
// handler does not wait for it; nothing it leaves behind refers to `ws`.
boost::asio::awaitable<void> audio_websocket(std::shared_ptr<platform::AudioSource> source, WebSocket& ws,
                                             std::ostream& log);

}  // namespace vt::server
