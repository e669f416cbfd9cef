// The sound server through the PulseAudio client library (PipeWire desktops
// serve the same protocol). A sink is an output device; its ".monitor"
// source is the loopback device that mirrors it.

#include "platform/audio_source.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* CLIENT_NAME = "Velmora Tandrix";
constexpr const char* STREAM_NAME = "PC audio for the browser";
// The channel hands on one block of 1024 frames at a time; a fragment of the
// same size keeps capture-to-hand-over at about one block instead of the
// server's default of seconds.
constexpr std::uint32_t FRAGMENT_FRAMES = 1024;
constexpr auto CALL_TIMEOUT = 5s;

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextRelease {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name, description;
};
struct SourceInfo {
  std::string name, description;
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
  pa_sample_spec format{};
  pa_channel_map map{};
};

enum class Wait { done, timed_out, stopped };

// One short-lived connection to the sound server, driven on the caller's
// thread; never spawns a server of its own. Every wait ends when `stop` is
// triggered.
class Session {
 public:
  explicit Session(std::stop_token stop) : stop_(std::move(stop)), loop_(pa_mainloop_new()) {
    if (!loop_) throw std::runtime_error("cannot create a sound-server main loop");
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), CLIENT_NAME));
    if (!context_) throw std::runtime_error("cannot create a sound-server context");
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail("cannot reach the sound server");
    run_until([this] {
      const auto s = pa_context_get_state(context_.get());
      if (!PA_CONTEXT_IS_GOOD(s)) fail("cannot reach the sound server");
      return s == PA_CONTEXT_READY;
    });
  }

  std::string default_sink_name() {
    std::optional<std::string> name;
    await(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* i, void* user) {
          *static_cast<std::optional<std::string>*>(user) = i && i->default_sink_name ? i->default_sink_name : "";
        },
        &name));
    return name.value_or("");
  }

  std::vector<SinkInfo> sinks() {
    std::vector<SinkInfo> out;
    await(pa_context_get_sink_info_list(
        context_.get(),
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<std::vector<SinkInfo>*>(user)->push_back(
              {i->index, i->name ? i->name : "", i->description ? i->description : ""});
        },
        &out));
    return out;
  }

  pa_context* context() const { return context_.get(); }

  // Runs the loop until `done`, a sound server that stops answering costing
  // a bounded wait and a stop request ending the wait at once.
  Wait wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the poll below from the thread that requests the stop.
    const std::stop_callback wake(stop, [loop = loop_.get()] { pa_mainloop_wakeup(loop); });
    while (!done()) {
      if (stop.stop_requested()) return Wait::stopped;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return Wait::timed_out;
      const auto step = std::min<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(left) + 1us, 100ms);
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(step.count())) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
          pa_mainloop_dispatch(loop_.get()) < 0) {
        throw std::runtime_error("the sound-server main loop failed");
      }
    }
    return Wait::done;
  }

  // The same for a query, which either completes or fails.
  void run_until(const std::function<bool()>& done) {
    switch (wait_for(done, CALL_TIMEOUT, stop_)) {
      case Wait::done: return;
      case Wait::timed_out: throw std::runtime_error("the sound server does not answer");
      case Wait::stopped: throw std::runtime_error("capture stopped");
    }
  }

  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " (" + pa_strerror(pa_context_errno(context_.get())) + ")");
  }

  std::vector<SourceInfo> sources() {
    std::vector<SourceInfo> out;
    await(pa_context_get_source_info_list(
        context_.get(),
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<std::vector<SourceInfo>*>(user)->push_back({i->name ? i->name : "",
                                                                  i->description ? i->description : "",
                                                                  i->monitor_of_sink, i->sample_spec, i->channel_map});
        },
        &out));
    return out;
  }

 private:
  void await(pa_operation* raw) {
    if (!raw) fail("the sound server refused a query");
    std::unique_ptr<pa_operation, OperationUnref> op(raw);
    run_until([&] {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) fail("the sound server went away");
      return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING;
    });
  }

  std::stop_token stop_;
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextRelease> context_;
};

// A record stream driven on the recording thread itself: the blocking wait
// for the next block is the main loop's own poll, so a block costs no
// hand-over between threads.
class PulseRecorder final : public AudioRecorder {
 public:
  PulseRecorder(const std::string& source, const pa_sample_spec& format, const pa_channel_map& map, std::stop_token stop)
      : session_(std::move(stop)), channels_(format.channels), frame_bytes_(pa_frame_size(&format)) {
    stream_.reset(pa_stream_new(session_.context(), STREAM_NAME, &format, &map));
    if (!stream_) session_.fail("cannot create a capture stream");
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(FRAGMENT_FRAMES * frame_bytes_);
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      session_.fail("cannot open " + source + " for capture");
    }
    session_.run_until([&] {
      const auto state = pa_stream_get_state(stream_.get());
      if (!PA_STREAM_IS_GOOD(state)) session_.fail("cannot open " + source + " for capture");
      return state == PA_STREAM_READY;
    });
  }

  int channels() const override { return channels_; }

  RecordStatus record(std::size_t frames, std::vector<float>& out, std::chrono::milliseconds wait_limit,
                      std::stop_token stop) override {
    out.resize(frames * static_cast<std::size_t>(channels_));
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    const std::size_t need = out.size() * sizeof(float);
    std::size_t have = std::min(need, leftover_.size());
    std::memcpy(dest, leftover_.data(), have);
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(have));
    while (have < need) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream_.get(), &data, &size) < 0) session_.fail("capture failed");
      if (size == 0) {
        // Nothing buffered: wait for the server. A monitor delivers a block
        // every ~21 ms, silence included, so a long wait means it has stopped.
        const auto waited = session_.wait_for(
            [&] {
              if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) session_.fail("capture failed");
              return pa_stream_readable_size(stream_.get()) > 0;
            },
            wait_limit, stop);
        if (waited == Wait::stopped) return RecordStatus::stopped;
        if (waited == Wait::timed_out) return RecordStatus::stalled;
        continue;
      }
      const std::size_t take = std::min(size, need - have);
      if (data) {
        std::memcpy(dest + have, data, take);
        leftover_.insert(leftover_.end(), static_cast<const std::uint8_t*>(data) + take,
                         static_cast<const std::uint8_t*>(data) + size);
      } else {
        // A hole in the recording (an overrun): silence in its place.
        std::memset(dest + have, 0, take);
        leftover_.insert(leftover_.end(), size - take, 0);
      }
      have += take;
      pa_stream_drop(stream_.get());
    }
    return RecordStatus::ok;
  }

 private:
  struct StreamRelease {
    void operator()(pa_stream* s) const {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
  };

  Session session_;  // declared first: the stream goes before its connection
  int channels_;
  std::size_t frame_bytes_;
  std::unique_ptr<pa_stream, StreamRelease> stream_;
  std::vector<std::uint8_t> leftover_;  // peeked beyond the last block
};

class PulseAudioSource final : public AudioSource {
 public:
  AudioDevice default_speaker(std::stop_token stop) override {
    Session session(std::move(stop));
    const auto name = session.default_sink_name();
    for (const auto& sink : session.sinks()) {
      if (sink.name == name) return {sink.name, sink.description, {}};
    }
    throw std::runtime_error("the sound server has no default output device");
  }

  std::vector<AudioDevice> all_microphones(bool include_loopback, std::stop_token stop) override {
    Session session(stop);
    const auto sinks = session.sinks();
    std::vector<AudioDevice> out;
    for (const auto& source : session.sources()) {
      if (source.monitor_of_sink == PA_INVALID_INDEX) {
        out.push_back({source.name, source.description, source.name});
        continue;
      }
      if (!include_loopback) continue;
      for (const auto& sink : sinks) {
        if (sink.index == source.monitor_of_sink) out.push_back({sink.name, sink.description, source.name});
      }
    }
    return out;
  }

  std::unique_ptr<AudioRecorder> open_recorder(const AudioDevice& device, int sample_rate,
                                               std::stop_token stop) override {
    if (sample_rate <= 0) throw std::invalid_argument("sample rate must be positive");
    Session session(stop);
    for (const auto& source : session.sources()) {
      if (source.name != device.capture_address) continue;
      pa_sample_spec format = source.format;
      format.format = PA_SAMPLE_FLOAT32LE;
      format.rate = static_cast<std::uint32_t>(sample_rate);
      return std::make_unique<PulseRecorder>(source.name, format, source.map, stop);
    }
    throw std::runtime_error("capture device " + device.name + " is gone");
  }
};

}  // namespace

std::unique_ptr<AudioSource> make_audio_source() { return std::make_unique<PulseAudioSource>(); }

}  // namespace vt::platform
