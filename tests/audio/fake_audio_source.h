#pragma once

#include "platform/audio_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// Where a scripted sound system fails, if anywhere.
enum class FailAt { nowhere, speaker, listing, opening, recording };

struct FakeSound {
  platform::AudioDevice speaker{"spk", "Speakers", {}};
  std::vector<platform::AudioDevice> devices{{"mic", "Microphone", "mic"}, {"spk", "Speakers", "spk.monitor"}};
  int channels = 2;
  bool silent = false;                       // every sample 0
  FailAt fail_at = FailAt::nowhere;
  int blocks_before_failure = 3;             // with FailAt::recording
  int failing_attempts = -1;                 // attempts that meet the failure; -1: every one
  int blocks_before_stall = -1;              // recorders then deliver nothing (the first `stalling_recorders`)
  int stalling_recorders = 1;
  std::chrono::microseconds block_time{21333};  // the pace of a real device
  std::chrono::milliseconds first_block_delay{0};  // before each recorder's first block, as an idle sink's
};

// A sound system that plays a counting signal: in every recorder, channel c
// of frame n is n + c / 8 (exact in a float for the first 2^21 frames), so a
// reader can tell which frames it got and whether any went missing. Records
// what it was asked to do.
class FakeAudioSource final : public platform::AudioSource {
 public:
  explicit FakeAudioSource(FakeSound sound) : sound_(std::move(sound)) {}

  std::atomic<int> recorders_opened{0};
  std::atomic<int> recorders_closed{0};
  std::atomic<long> blocks_recorded{0};

  std::vector<std::string> opened_addresses() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Attempts to capture: every call of default_speaker() begins one.
  std::atomic<int> attempts{0};

  platform::AudioDevice default_speaker(std::stop_token) override {
    ++attempts;
    if (failing(FailAt::speaker)) throw std::runtime_error("no sound server here");
    return sound_.speaker;
  }
  std::vector<platform::AudioDevice> all_microphones(bool include_loopback, std::stop_token) override {
    if (failing(FailAt::listing)) throw std::runtime_error("device list refused");
    if (!include_loopback) throw std::logic_error("the channel must ask for loopback devices");
    return sound_.devices;
  }
  std::unique_ptr<platform::AudioRecorder> open_recorder(const platform::AudioDevice& device, int sample_rate,
                                                         std::stop_token) override {
    if (failing(FailAt::opening)) throw std::runtime_error("device busy");
    if (sample_rate != 48000) throw std::logic_error("unexpected sample rate");
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(device.capture_address);
    }
    const bool stalls = sound_.blocks_before_stall >= 0 && recorders_opened < sound_.stalling_recorders;
    ++recorders_opened;
    return std::make_unique<Recorder>(*this, stalls);
  }

 private:
  class Recorder final : public platform::AudioRecorder {
   public:
    Recorder(FakeAudioSource& owner, bool stalls)
        : owner_(owner), stalls_(stalls), next_(std::chrono::steady_clock::now()) {}
    ~Recorder() override { ++owner_.recorders_closed; }
    int channels() const override { return owner_.sound_.channels; }
    platform::RecordStatus record(std::size_t frames, std::vector<float>& out, std::chrono::milliseconds wait_limit,
                                  std::stop_token stop) override {
      const auto& s = owner_.sound_;
      if (s.fail_at == FailAt::recording && blocks_ >= s.blocks_before_failure && owner_.failing(FailAt::recording)) {
        throw std::runtime_error("device unplugged");
      }
      if (stalls_ && blocks_ >= s.blocks_before_stall) {
        std::mutex m;
        std::condition_variable_any never;
        std::unique_lock lock(m);
        never.wait_for(lock, stop, wait_limit, [] { return false; });
        return stop.stop_requested() ? platform::RecordStatus::stopped : platform::RecordStatus::stalled;
      }
      if (blocks_ == 0 && s.first_block_delay > wait_limit) {
        std::this_thread::sleep_for(wait_limit);
        return platform::RecordStatus::stalled;
      }
      if (blocks_ == 0) next_ += s.first_block_delay;
      next_ += s.block_time;
      std::this_thread::sleep_until(next_);
      out.resize(frames * static_cast<std::size_t>(s.channels));
      for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < s.channels; ++c) {
          out[f * s.channels + c] = s.silent ? 0.0f : static_cast<float>(frame_ + f) + static_cast<float>(c) / 8.0f;
        }
      }
      frame_ += frames;
      ++blocks_;
      ++owner_.blocks_recorded;
      return platform::RecordStatus::ok;
    }

   private:
    FakeAudioSource& owner_;
    bool stalls_;
    std::chrono::steady_clock::time_point next_;
    std::size_t frame_ = 0;
    int blocks_ = 0;
  };

  // Whether the current attempt meets the scripted failure at `stage`.
  bool failing(FailAt stage) const {
    return sound_.fail_at == stage && (sound_.failing_attempts < 0 || attempts <= sound_.failing_attempts);
  }

  FakeSound sound_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace vt::test
