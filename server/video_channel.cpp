#include "server/video_channel.h"

#include "server/feed/codec_choice.h"
#include "server/feed/feed_hub.h"
#include "server/feed/link_adapter.h"
#include "server/feed/link_meter.h"
#include "server/feed/sent_strips.h"
#include "server/control_channel/network_errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <iostream>
#include <span>
#include <utility>

namespace vt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using VideoSocket = websocket::stream<beast::tcp_stream>;

constexpr std::size_t PAGE_MESSAGE_LIMIT = 4096;
// Unsent bytes the kernel may hold beyond what is in flight: pacing is the
// acknowledgements' job, the socket buffer only keeps the link busy.
constexpr int NOTSENT_LOW_WATER = 16 * 1024;
constexpr auto REPORT_EVERY = 1s;
constexpr auto FIRST_REPORT_AFTER = 300ms;
constexpr auto DECIDE_EVERY = 1s;
// JPEG pictures at this step of the ladder or above (or at the page's cap)
// are good enough to keep, whatever the link.
constexpr int JPEG_GOOD_STEP = 4;
// The least share of whole pictures that a page sent strips is taken to need
// of the link: a screen that changes more needs more at once.
constexpr double LEAST_SENT_SHARE = 0.25;
// A whole picture goes to a page that takes strips in about this many files.
constexpr std::size_t PIECES_OF_A_PICTURE = 4;
// A viewer that takes nothing, not even the pings' answers, for this long is gone.
constexpr auto IDLE_LIMIT = 15s;

// What the page's messages and the sender share; lives on the channel's frame.
struct Viewer {
  explicit Viewer(VideoSocket& socket, const asio::any_io_executor& executor)
      : ws(socket), wake(executor), reader_done(executor) {}
  VideoSocket& ws;
  LinkMeter meter;
  std::string choice = "auto";   // the page's quality choice
  std::optional<int> new_top;    // a choice not yet applied
  std::optional<PagePlays> new_plays;  // what the page plays, not yet applied
  std::optional<bool> new_strips;      // whether it takes JPEG pictures as strips, not yet applied
  std::optional<std::pair<int, int>> new_view;  // the page's view in device pixels, not yet applied
  bool key_wanted = false;       // the page asked for a key frame
  asio::steady_timer wake;         // cancelled when an acknowledgement comes or the page goes
  asio::steady_timer reader_done;  // cancelled when the reader has ended
  bool closed = false;   // the page's end of the connection is gone
  bool closing = false;  // our close frame is out
  bool reading = true;
};

void put_u16(unsigned char* at, unsigned value) {
  at[0] = static_cast<unsigned char>(value & 0xff);
  at[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}
void put_u32(unsigned char* at, std::uint32_t value) {
  put_u16(at, value & 0xffff);
  put_u16(at + 2, value >> 16);
}

// What a Hello or Codecs message says the page plays.
PagePlays plays_from(const nlohmann::json& body) {
  PagePlays plays;
  if (const auto codecs = body.find("codecs"); codecs != body.end() && codecs->is_array()) {
    for (const auto& codec : *codecs) {
      if (codec == "h264") plays.h264 = true;
    }
  }
  if (const auto prefers = body.find("prefers"); prefers != body.end()) plays.prefers_jpeg = *prefers == "jpeg";
  return plays;
}

// The page's messages: acknowledgements, read as they come.
asio::awaitable<void> read_page(Viewer& v) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    const auto [ec, n] = co_await v.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log_network_error(std::cout, "video channel read", ec);
      break;
    }
    if (!v.ws.got_text()) continue;
    const auto data = buffer.cdata();
    const auto message =
        nlohmann::json::parse(static_cast<const char*>(data.data()), static_cast<const char*>(data.data()) + data.size(),
                              nullptr, false);
    if (!message.is_object()) continue;
    const auto type = message.find("type");
    const auto body = message.find("data");
    if (type == message.end() || body == message.end() || !body->is_object()) continue;
    if (*type == "Ack") {
      const auto id = body->find("id");
      if (id == body->end() || !id->is_number_unsigned()) continue;
      if (v.meter.acked(id->get<std::uint32_t>(), Clock::now())) v.wake.cancel();
    } else if (*type == "View") {
      const auto w = body->find("width"), h = body->find("height");
      if (w == body->end() || h == body->end() || !w->is_number_unsigned() || !h->is_number_unsigned()) continue;
      constexpr std::uint64_t most = 65535;
      v.new_view = std::pair<int, int>{static_cast<int>(std::min(w->get<std::uint64_t>(), most)),
                                       static_cast<int>(std::min(h->get<std::uint64_t>(), most))};
      v.wake.cancel();
    } else if (*type == "KeyFrame") {
      v.key_wanted = true;
      v.wake.cancel();
    } else if (*type == "Hello" || *type == "Quality" || *type == "Codecs") {
      if (*type != "Quality") {
        v.new_plays = plays_from(*body);
        const auto strips = body->find("strips");
        if (strips != body->end()) {
          v.new_strips = strips->is_boolean() && strips->get<bool>();
        } else if (*type == "Hello") {
          v.new_strips = false;
        }
        v.wake.cancel();
      }
      const auto quality = body->find("quality");
      if (quality == body->end() || !quality->is_string()) continue;
      const auto top = top_step_for(quality->get<std::string>());
      if (!top) continue;
      v.choice = quality->get<std::string>();
      v.new_top = *top;
      v.wake.cancel();
    }
  }
  v.closed = true;
  v.wake.cancel();
}

struct Sent {
  std::uint32_t id = 0;
  std::shared_ptr<const PartBytes> bytes;
  Clock::time_point at;
};

class Channel {
 public:
  Channel(ServerState& state, Viewer& viewer) : state_(state), v_(viewer) {}

  asio::awaitable<void> run() {
    // The first report once the page has had a moment to start: answered
    // while it is still busy starting, it measures a round trip far too long.
    last_report_ = Clock::now() - REPORT_EVERY + FIRST_REPORT_AFTER;
    std::optional<FeedHub::Use> use = state_.feed_hub->open(jpeg_setting());
    if (!use) {
      std::cout << "Video channel could not start: the screen grabber refused to start" << std::endl;
      co_await close(websocket::close_code::internal_error);
      co_return;
    }
    std::uint64_t last_seq = 0;
    std::size_t expected = LinkMeter::SMALL_MESSAGE;
    while (!v_.closed) {
      const auto now = Clock::now();
      if (adapt(now, *use)) {
        last_seq = 0;  // the new setting's picture of the screen as it is now
        expected = LinkMeter::SMALL_MESSAGE;
        held_.forget();
        last_strips_ = {};
      }
      if (const auto oldest = v_.meter.oldest_unacked(); oldest && now - *oldest > ACK_LIMIT) {
        std::cout << "Video channel closed: the page acknowledged nothing for " << ACK_LIMIT.count() << " s"
                  << std::endl;
        co_await close(websocket::close_code::policy_error);
        co_return;
      }
      // The report goes on an idle link, where it measures the round trip:
      // when one is due, the parts in flight are let arrive first (on a link
      // that parts keep full, that is the only time it idles).
      const bool report_due = now - last_report_ >= REPORT_EVERY;
      if (report_due && v_.meter.parts_in_flight() == 0) {
        if (!co_await report(now)) break;
        continue;
      }
      if (report_due || !v_.meter.may_send(expected, now)) {
        v_.wake.expires_after(REPORT_EVERY);
        co_await v_.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (resend_ && last_strips_.bytes) {
        // The page could not draw a strip: the last picture again, whole,
        // rather than wait for the screen to change.
        resend_ = false;
        const FeedPart part = last_strips_;
        if (!co_await send_strips(part, held_.missing(part.bytes->width, part.bytes->height, part.bytes->strips)))
          break;
        expected = sent_bytes_;
        continue;
      }
      resend_ = false;
      const FeedEncoder::Result got = co_await state_.feed_hub->next(*use, last_seq);
      if (v_.closed) break;
      if (got.outcome == FeedEncoder::Outcome::failed && codec_ == VideoCodec::h264) {
        // JPEG pictures still go where no H.264 stream can be made.
        std::cout << "Video channel: no H.264 stream can be made; JPEG pictures instead" << std::endl;
        chooser_.set_page({});
        continue;
      }
      if (got.outcome == FeedEncoder::Outcome::failed) {
        std::cout << "Video channel ended: no picture can be made at the stream settings" << std::endl;
        co_await close(websocket::close_code::internal_error);
        co_return;
      }
      if (got.outcome == FeedEncoder::Outcome::dropped) last_seq = got.part.seq;
      if (got.outcome != FeedEncoder::Outcome::part) continue;
      last_seq = got.part.seq;
      // A still screen is republished with the same bytes: the page has them.
      // A page that takes strips needs those that changed since what it
      // was sent, if any.
      std::vector<std::size_t> missing;
      const bool as_strips = strips_ && got.part.bytes && !got.part.bytes->strips.empty();
      if (as_strips) {
        missing = held_.missing(got.part.bytes->width, got.part.bytes->height, got.part.bytes->strips);
        if (missing.empty()) continue;
      } else if (got.part.bytes ? got.part.bytes == last_bytes_ : got.part.fragment == last_fragment_) {
        continue;
      }
      // Between pictures is where the link is idle, if ever.
      if (v_.meter.parts_in_flight() == 0 && Clock::now() - last_report_ >= REPORT_EVERY) {
        if (!co_await report(Clock::now())) break;
      }
      if (as_strips) {
        if (!co_await send_strips(got.part, missing)) break;
        expected = sent_bytes_;
      } else if (got.part.bytes) {
        if (!co_await send_picture(got.part)) break;
        expected = got.part.bytes->jpeg().size() + PICTURE_HEAD_BYTES;
      } else {
        if (!co_await send_fragment(got.part)) break;
        expected = got.part.fragment->bytes.size() + PICTURE_HEAD_BYTES;
      }
    }
  }

 private:
  // Applies the page's messages and, once a second, the link's measure.
  // True when the picture's setting or codec changed.
  bool adapt(Clock::time_point now, FeedHub::Use& use) {
    const FeedSetting setting_before = jpeg_setting();
    const VideoCodec codec_before = codec_;
    const double scale_before = h264_scale_;
    if (v_.new_view) {
      view_ = *v_.new_view;
      v_.new_view.reset();
    }
    const auto [screen_w, screen_h] = state_.feed_hub->screen_size();
    view_cap_ = view_scale_cap(view_.first, view_.second, screen_w, screen_h);
    if (v_.new_top) {
      adapter_.set_top(*v_.new_top, v_.meter.bits_per_second(), now);
      v_.new_top.reset();
    }
    if (v_.new_plays) {
      chooser_.set_page(*v_.new_plays);
      v_.new_plays.reset();
    }
    const bool strips_before = strips_;
    if (v_.new_strips) {
      strips_ = *v_.new_strips;
      v_.new_strips.reset();
    }
    const double rate = v_.meter.bits_per_second();
    if (now - last_decision_ >= DECIDE_EVERY) {
      last_decision_ = now;
      const double mean = pictures_ > 0 ? static_cast<double>(picture_bytes_) / pictures_ : 0.0;
      if (codec_ == VideoCodec::jpeg) adapter_.decide(rate, mean, now);
      // A page sent only the strips that changed needs that share of the
      // rate a whole picture does; the rate measured of its smaller
      // pictures is lower by about as much.
      if (codec_ == VideoCodec::jpeg && whole_bytes_ > 0) {
        sent_share_ = std::clamp(static_cast<double>(picture_bytes_) / static_cast<double>(whole_bytes_),
                                 LEAST_SENT_SHARE, 1.0);
      }
      pictures_ = 0;
      picture_bytes_ = 0;
      whole_bytes_ = 0;
      chooser_.decide(rate, adapter_.step() >= std::min(JPEG_GOOD_STEP, adapter_.top()), now,
                      jpeg_link_share(view_cap_) * (strips_ ? sent_share_ : 1.0));
      if (codec_ == VideoCodec::h264) {
        h264_kbps_ = h264_kbps_for(rate);
        h264_scale_ = h264_scale_for(h264_kbps_, h264_scale_, top_scale());
        state_.feed_hub->tune_h264(use, h264_scale_, h264_kbps_);
      }
    }
    codec_ = chooser_.codec();
    if (codec_ != codec_before) {
      std::cout << "Video channel: " << (codec_ == VideoCodec::h264 ? "H.264" : "JPEG") << " for a viewer on a link of "
                << std::round(rate / 1e5) / 10 << " Mbit/s" << std::endl;
      if (codec_ == VideoCodec::h264) {
        h264_kbps_ = h264_kbps_for(rate);
        h264_scale_ = h264_scale_for(h264_kbps_, 0, top_scale());
        state_.feed_hub->to_h264(use, h264_scale_, h264_kbps_);
      } else {
        state_.feed_hub->retune(use, jpeg_setting());
      }
      return true;
    }
    if (codec_ == VideoCodec::h264) {
      const double top = top_scale();
      if (h264_scale_ > top) {
        h264_scale_ = top;
        state_.feed_hub->tune_h264(use, h264_scale_, h264_kbps_);
      }
      if (v_.key_wanted) state_.feed_hub->request_key(use);
      v_.key_wanted = false;
      // A new size is a new stream with a key frame, of the screen as it is.
      return h264_scale_ != scale_before;
    }
    if (v_.key_wanted && strips_) {
      held_.forget();
      resend_ = true;
    }
    v_.key_wanted = false;
    // A step of the ladder that the view caps to the same setting changes nothing.
    if (jpeg_setting() == setting_before) return strips_ != strips_before;
    state_.feed_hub->retune(use, jpeg_setting());
    return true;
  }

  // The JPEG setting of the step in use, no larger than the page's view shows.
  FeedSetting jpeg_setting() const {
    FeedSetting s = LADDER[adapter_.step()].setting;
    s.scale = std::min(s.scale, view_cap_);
    return s;
  }
  // The largest scale the page's choice and its view allow.
  double top_scale() const { return std::min(LADDER[adapter_.top()].setting.scale, view_cap_); }

  // The head of a binary message; its id is the meter's.
  std::array<unsigned char, PICTURE_HEAD_BYTES> head(std::uint8_t kind, std::uint8_t flags, std::uint32_t id,
                                                     Clock::time_point taken, Clock::time_point now, int width,
                                                     int height) {
    std::array<unsigned char, PICTURE_HEAD_BYTES> head{};
    head[0] = kind;
    head[1] = flags;
    put_u32(&head[4], id);
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - taken).count();
    put_u32(&head[8], static_cast<std::uint32_t>(std::clamp<long long>(age, 0, 0xffffffffLL)));
    put_u16(&head[12], static_cast<unsigned>(width));
    put_u16(&head[14], static_cast<unsigned>(height));
    return head;
  }

  asio::awaitable<bool> send_binary(const std::array<unsigned char, PICTURE_HEAD_BYTES>& head, const void* data,
                                    std::size_t size) {
    v_.ws.binary(true);
    const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(data, size)};
    const auto [ec, n] = co_await v_.ws.async_write(message, asio::as_tuple(asio::use_awaitable));
    if (ec) log_network_error(std::cout, "video channel write", ec);
    co_return !ec;
  }

  // `bytes` of a picture went, of `whole` that all of it takes.
  void count_sent(std::size_t bytes, Clock::time_point now, int width, int height, std::size_t whole = 0) {
    width_ = width;
    height_ = height;
    sent_.push_back(now);
    ++pictures_;
    picture_bytes_ += bytes;
    whole_bytes_ += std::max(whole, bytes);
  }

  asio::awaitable<bool> send_picture(const FeedPart& part) {
    const auto now = Clock::now();
    const std::string_view jpeg = part.bytes->jpeg();
    const std::uint32_t id = next_id_++;
    const auto h = head(PICTURE_JPEG, 0, id, part.taken, now, part.bytes->width, part.bytes->height);
    v_.meter.sent(id, h.size() + jpeg.size(), now);
    last_bytes_ = part.bytes;
    last_fragment_.reset();
    last_init_.reset();
    count_sent(jpeg.size(), now, part.bytes->width, part.bytes->height);
    // The part stays alive through the write: `part` is the caller's.
    co_return co_await send_binary(h, jpeg.data(), jpeg.size());
  }

  // The strips `which` of the picture, in one message; the page has them
  // from then on. Strips that follow one another go joined, as one file
  // (each file costs the page a decode call of its own), in runs of at most
  // a quarter of the picture, so that a whole picture still decodes in a few
  // pieces side by side.
  asio::awaitable<bool> send_strips(const FeedPart& part, const std::vector<std::size_t>& which) {
    const PartBytes& picture = *part.bytes;
    const auto now = Clock::now();
    const std::uint32_t id = next_id_++;
    const bool whole = which.size() == picture.strips.size();
    const auto h = head(PICTURE_JPEG_STRIPS, whole ? PICTURE_WHOLE : 0, id, part.taken, now, picture.width,
                        picture.height);
    const std::size_t longest = std::max<std::size_t>(1, (picture.strips.size() + PIECES_OF_A_PICTURE - 1) /
                                                             PIECES_OF_A_PICTURE);
    struct Piece {
      int top = 0, rows = 0;
      std::shared_ptr<const std::vector<unsigned char>> file;
    };
    std::vector<Piece> pieces;
    const std::span<const JpegStrip> strips(picture.strips);
    for (std::size_t n = 0; n < which.size();) {
      std::size_t end = n + 1;
      while (end < which.size() && end - n < longest && which[end] == which[end - 1] + 1) ++end;
      const auto run = strips.subspan(which[n], end - n);
      const auto add_alone = [&](const JpegStrip& s) { pieces.push_back({s.top, s.rows, s.file}); };
      if (run.size() == 1) {
        add_alone(run[0]);
      } else if (auto joined = std::make_shared<std::vector<unsigned char>>(); join_strips(run, *joined)) {
        pieces.push_back({run[0].top, run.back().top + run.back().rows - run[0].top, std::move(joined)});
      } else {
        for (const JpegStrip& s : run) add_alone(s);
      }
      n = end;
    }
    std::vector<unsigned char> table(STRIP_TABLE_HEAD_BYTES + pieces.size() * STRIP_ENTRY_BYTES);
    put_u16(table.data(), static_cast<unsigned>(pieces.size()));
    std::vector<asio::const_buffer> message;
    message.reserve(pieces.size() + 2);
    message.push_back(asio::buffer(h));
    message.push_back(asio::buffer(table));
    std::size_t files = 0;
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      unsigned char* entry = table.data() + STRIP_TABLE_HEAD_BYTES + n * STRIP_ENTRY_BYTES;
      put_u16(entry, static_cast<unsigned>(pieces[n].top));
      put_u16(entry + 2, static_cast<unsigned>(pieces[n].rows));
      put_u32(entry + 4, static_cast<std::uint32_t>(pieces[n].file->size()));
      message.push_back(asio::buffer(*pieces[n].file));
      files += pieces[n].file->size();
    }
    sent_bytes_ = h.size() + table.size() + files;
    v_.meter.sent(id, sent_bytes_, now);
    held_.sent(picture.width, picture.height, picture.strips, which);
    last_strips_ = part;
    last_bytes_ = part.bytes;
    last_fragment_.reset();
    last_init_.reset();
    count_sent(table.size() + files, now, picture.width, picture.height, picture.jpeg().size());
    v_.ws.binary(true);
    // `pieces` keeps the joined files alive through the write.
    const auto [ec, n] = co_await v_.ws.async_write(message, asio::as_tuple(asio::use_awaitable));
    if (ec) log_network_error(std::cout, "video channel write", ec);
    co_return !ec;
  }

  // The fragment, after its stream's init segment when the page has not had
  // that yet.
  asio::awaitable<bool> send_fragment(const FeedPart& part) {
    const VideoFragment& fragment = *part.fragment;
    if (fragment.init != last_init_) {
      const auto now = Clock::now();
      const std::uint32_t id = next_id_++;
      const InitSegment& init = *fragment.init;
      const auto h = head(PICTURE_H264_INIT, 0, id, part.taken, now, init.width, init.height);
      v_.meter.sent(id, h.size() + init.bytes.size(), now);
      last_init_ = fragment.init;
      if (!co_await send_binary(h, init.bytes.data(), init.bytes.size())) co_return false;
    }
    const auto now = Clock::now();
    const std::uint32_t id = next_id_++;
    const auto h = head(PICTURE_H264_FRAGMENT, fragment.key ? PICTURE_KEY_FRAME : 0, id, part.taken, now,
                        fragment.width, fragment.height);
    v_.meter.sent(id, h.size() + fragment.bytes.size(), now);
    last_fragment_ = part.fragment;
    last_bytes_.reset();
    count_sent(fragment.bytes.size(), now, fragment.width, fragment.height);
    co_return co_await send_binary(h, fragment.bytes.data(), fragment.bytes.size());
  }

  asio::awaitable<bool> report(Clock::time_point now) {
    last_report_ = now;
    while (!sent_.empty() && now - sent_.front() > 1s) sent_.pop_front();
    const std::uint32_t id = next_id_++;
    const double rtt_ms = static_cast<double>(v_.meter.round_trip(now).count()) / 1000.0;
    const bool h264 = codec_ == VideoCodec::h264;
    nlohmann::json data = {{"id", id},
                           {"rttMs", std::round(rtt_ms * 10) / 10},
                           {"kbps", std::round(v_.meter.bits_per_second() / 1000.0)},
                           {"fps", sent_.size()},
                           {"codec", h264 ? "h264" : "jpeg"},
                           {"scale", h264 ? h264_scale_ : jpeg_setting().scale},
                           {"quality", h264 ? 0 : LADDER[adapter_.step()].setting.quality},
                           {"setting", v_.choice},
                           {"width", width_},
                           {"height", height_}};
    if (h264) data["bitrateKbps"] = h264_kbps_;
    const nlohmann::json message = {{"type", "Link"}, {"data", std::move(data)}};
    const std::string text = message.dump();
    v_.meter.sent(id, text.size(), now);
    v_.ws.text(true);
    const auto [ec, n] = co_await v_.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) log_network_error(std::cout, "video channel write", ec);
    co_return !ec;
  }

  asio::awaitable<void> close(websocket::close_code code) {
    if (v_.closed || v_.closing) co_return;
    v_.closing = true;
    const auto [ec] = co_await v_.ws.async_close(code, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  ServerState& state_;
  Viewer& v_;
  std::uint32_t next_id_ = 1;
  Clock::time_point last_report_{};
  std::shared_ptr<const PartBytes> last_bytes_;
  bool strips_ = false;     // the page takes JPEG pictures as strips
  SentStrips held_;         // what it holds of them
  FeedPart last_strips_;    // the picture whose strips went last
  bool resend_ = false;     // it asked for every strip again
  std::size_t sent_bytes_ = 0;  // of the last strips message
  std::shared_ptr<const VideoFragment> last_fragment_;
  std::shared_ptr<const InitSegment> last_init_;
  int width_ = 0, height_ = 0;
  std::deque<Clock::time_point> sent_;  // pictures of the last second
  LinkAdapter adapter_;
  std::pair<int, int> view_{0, 0};  // the page's view in device pixels, 0×0 while unknown
  double view_cap_ = 1.0;
  CodecChooser chooser_;
  VideoCodec codec_ = VideoCodec::jpeg;
  int h264_kbps_ = H264_START_KBPS;
  double h264_scale_ = 0;
  Clock::time_point last_decision_ = Clock::now();
  int pictures_ = 0;  // sent since the last decision, at the step in use
  std::size_t picture_bytes_ = 0;
  std::size_t whole_bytes_ = 0;  // what the same pictures take whole
  double sent_share_ = 1.0;      // of whole pictures, sent to a page that takes strips, lately
};

}  // namespace

asio::awaitable<void> video_websocket(ServerState& state, VideoSocket& ws) {
  try {
    ws.read_message_max(PAGE_MESSAGE_LIMIT);
    websocket::stream_base::timeout timeouts{};
    ws.get_option(timeouts);
    timeouts.idle_timeout = IDLE_LIMIT;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
               &NOTSENT_LOW_WATER, sizeof NOTSENT_LOW_WATER);
    const auto executor = co_await asio::this_coro::executor;
    Viewer viewer(ws, executor);
    viewer.reader_done.expires_at(Clock::time_point::max());
    asio::co_spawn(executor, read_page(viewer), [&viewer](const std::exception_ptr&) {
      viewer.reading = false;
      viewer.reader_done.cancel();
    });
    Channel channel(state, viewer);
    co_await channel.run();
    // The reader ends with the connection; a page that does not answer the
    // close is cut off.
    if (viewer.reading) {
      if (!viewer.closed && !viewer.closing) {
        viewer.closing = true;
        const auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      asio::steady_timer limit(executor, 2s);
      limit.async_wait([&ws](const boost::system::error_code& ec) {
        if (!ec) beast::get_lowest_layer(ws).cancel();
      });
      while (viewer.reading) co_await viewer.reader_done.async_wait(asio::as_tuple(asio::use_awaitable));
      limit.cancel();
    }
  } catch (const std::exception& e) {
    std::cout << "Video channel failed: " << e.what() << std::endl;
  }
}

}  // namespace vt::server
