// A consumer of a compositor's screen-cast node. The compositor sends a
// buffer when the picture changed, and buffers with only cursor metadata
// when only the pointer moved. Of the buffers of one wake-up the newest
// picture is taken and the pointer as the last of them shows it; a picture
// followed by cursor news in the same wake-up is not lost to it, since the
// compositor sends a picture only once per change.
//
// mutter 43 loses pictures by itself too: with the cursor as metadata, a
// picture painted just after cursor news (a window that opens under the
// pointer changes the cursor as it paints) may never come, nor any other
// until the screen changes again; with the cursor drawn in, it always
// comes. Cursor news not followed by a picture soon are therefore answered
// by pausing and resuming our end of the stream, on which mutter sends the
// current picture.
//
// A picture is handed on in the compositor's buffer itself, which goes back
// to the compositor when the last frame over it is gone; it maps the
// buffer's memory itself, so that a frame outlives the stream. A few buffers
// always stay with the compositor, which drops a picture when it finds none
// free: beyond that, and for buffers it cannot map, the picture is copied.

#include "platform/linux/wayland/pipewire_cast.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/utils/result.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vt::platform::wayland {
namespace {

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The largest cursor image the compositor may attach; the picture itself
// does not show the cursor, the feed draws its own marker.
constexpr int CURSOR_MAX = 1024;
// How long after cursor news without a picture the current one is asked
// for, and how seldom at most: a pointer moving over a still screen asks
// a few times a second.
constexpr std::int64_t REFRESH_AFTER_NS = 120'000'000;
constexpr std::int64_t REFRESH_EVERY_NS = 250'000'000;
// Buffers that are never lent, so that the compositor always has one to
// paint the next picture into.
constexpr int KEPT_FREE = 2;
constexpr std::size_t cursor_meta_bytes(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(w) * h * 4;
}

// The formats offered: 32-bit pixels in the byte order the frames carry,
// any size, any rate.
const spa_pod* video_format(spa_pod_builder* b) {
  const spa_rectangle size_def{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  const spa_fraction rate_def{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRA);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(b, size_def.width, size_def.height);
  spa_pod_builder_rectangle(b, size_min.width, size_min.height);
  spa_pod_builder_rectangle(b, size_max.width, size_max.height);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(b, rate_def.num, rate_def.denom);
  spa_pod_builder_fraction(b, rate_min.num, rate_min.denom);
  spa_pod_builder_fraction(b, rate_max.num, rate_max.denom);
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Buffers in memory this process can map (no GPU buffers), and room for the
// cursor metadata.
const spa_pod* buffer_types(spa_pod_builder* b) {
  spa_pod_frame object;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_int(b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* cursor_meta(spa_pod_builder* b) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(b, SPA_META_Cursor);
  spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_int(b, static_cast<int>(cursor_meta_bytes(64, 64)));
  spa_pod_builder_int(b, static_cast<int>(cursor_meta_bytes(1, 1)));
  spa_pod_builder_int(b, static_cast<int>(cursor_meta_bytes(CURSOR_MAX, CURSOR_MAX)));
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Pictures of one size, handed out and taken back: a moving picture reuses
// the few buffers that takers let go instead of mapping fresh memory for
// every frame. Buffers outlive the pool when frames still hold them.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  std::shared_ptr<std::uint8_t> take(std::size_t bytes) {
    std::unique_ptr<std::uint8_t[]> buffer;
    {
      std::lock_guard lock(mutex_);
      if (bytes != bytes_) {
        free_.clear();
        bytes_ = bytes;
      }
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (!buffer) return nullptr;
    std::weak_ptr<PicturePool> home = weak_from_this();
    return std::shared_ptr<std::uint8_t>(buffer.release(), [home, bytes](std::uint8_t* p) {
      std::unique_ptr<std::uint8_t[]> back(p);
      if (auto pool = home.lock()) pool->give_back(std::move(back), bytes);
    });
  }

 private:
  static constexpr std::size_t KEPT = 3;

  void give_back(std::unique_ptr<std::uint8_t[]> buffer, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes == bytes_ && free_.size() < KEPT) free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// One buffer of the stream as this process sees it: its memory mapped by us
// (PipeWire unmaps its own mapping when the stream goes, while frames may
// still show the picture), and whether the stream has taken it away.
struct Slot {
  const std::uint8_t* base = nullptr;  // null: memory of another kind (copied, from PipeWire's own mapping)
  void* mapped = nullptr;
  std::size_t length = 0;
  bool removed = false;  // PipeWire thread only

  explicit Slot(const spa_data& d) {
    if (d.type != SPA_DATA_MemFd || d.fd < 0 || d.maxsize == 0) return;
    length = static_cast<std::size_t>(d.mapoffset) + d.maxsize;
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
    if (p == MAP_FAILED) return;
    mapped = p;
    base = static_cast<const std::uint8_t*>(p) + d.mapoffset;
  }
  ~Slot() {
    if (mapped != nullptr) munmap(mapped, length);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Buffers lent out come back here from any thread; the PipeWire thread
// queues them to the stream. The mutex is taken by nothing else while held.
struct Returns {
  std::mutex mutex;
  bool open = true;  // false once the stream is being destroyed
  pw_loop* loop = nullptr;
  spa_source* event = nullptr;
  std::vector<std::pair<pw_buffer*, std::shared_ptr<Slot>>> due;
  std::atomic<int> lent{0};

  void give_back(pw_buffer* buffer, std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mutex);
    lent.fetch_sub(1);
    if (!open) return;
    due.emplace_back(buffer, std::move(slot));
    pw_loop_signal_event(loop, event);
  }
};

// What a lent picture's holders share: the buffer goes back with the last.
struct Lent {
  std::shared_ptr<Returns> returns;
  pw_buffer* buffer;
  std::shared_ptr<Slot> slot;
  Lent(std::shared_ptr<Returns> r, pw_buffer* b, std::shared_ptr<Slot> s)
      : returns(std::move(r)), buffer(b), slot(std::move(s)) {
    returns->lent.fetch_add(1);
  }
  ~Lent() { returns->give_back(buffer, std::move(slot)); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
};

struct ThreadLoopRelease {
  void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct ContextRelease {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};

}  // namespace

struct PipeWireCast::Impl {
  BufferSink on_buffer;
  FailureSink on_failure;
  bool failed = false;  // PipeWire thread only

  std::unique_ptr<pw_thread_loop, ThreadLoopRelease> loop;
  std::unique_ptr<pw_context, ContextRelease> context;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  pw_core_events core_events{};
  pw_stream_events stream_events{};

  std::shared_ptr<PicturePool> pool = std::make_shared<PicturePool>();
  std::shared_ptr<Returns> returns = std::make_shared<Returns>();
  std::vector<std::shared_ptr<Slot>> slots;  // the stream's buffers; PipeWire thread only
  spa_video_info_raw format{};
  bool have_format = false;
  bool pointer_known = false;
  int pointer_x = 0, pointer_y = 0;
  bool pointer_visible = true;
  spa_source* refresh = nullptr;      // the timer of the picture asked for
  bool refresh_armed = false;
  std::int64_t refreshed_at = 0;      // CLOCK_MONOTONIC ns

  // Also the clean-up of a constructor that threw half-way.
  ~Impl() {
    {
      // Frames that let their buffer go from here on only unmap it.
      std::lock_guard lock(returns->mutex);
      returns->open = false;
      returns->due.clear();
    }
    if (loop) {
      pw_thread_loop_lock(loop.get());
      if (refresh != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop.get()), refresh);
      if (returns->event != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop.get()), returns->event);
      if (stream != nullptr) {
        spa_hook_remove(&stream_listener);
        pw_stream_destroy(stream);
      }
      if (core != nullptr) {
        spa_hook_remove(&core_listener);
        pw_core_disconnect(core);
      }
      pw_thread_loop_unlock(loop.get());
      pw_thread_loop_stop(loop.get());
    }
    context.reset();
    loop.reset();
  }

  void fail(const std::string& why) {
    if (failed) return;
    failed = true;
    on_failure(why);
  }

  static void on_core_error(void* self, std::uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<Impl*>(self);
    // An error of the core itself (a broken connection) ends the cast;
    // errors of other objects are reported on those.
    if (id == PW_ID_CORE) {
      impl->fail(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
    }
  }

  static void on_state(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    auto* impl = static_cast<Impl*>(self);
    if (state == PW_STREAM_STATE_ERROR) {
      impl->fail(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      impl->fail("the screen stream ended");
    }
  }

  static void on_param(void* self, std::uint32_t id, const spa_pod* param) {
    auto* impl = static_cast<Impl*>(self);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw raw{};
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &raw) < 0) {
      return;
    }
    impl->format = raw;
    impl->have_format = raw.format == SPA_VIDEO_FORMAT_BGRx || raw.format == SPA_VIDEO_FORMAT_BGRA;
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2] = {buffer_types(&b), cursor_meta(&b)};
    pw_stream_update_params(impl->stream, params, 2);
  }

  static void on_add_buffer(void* self, pw_buffer* b) {
    auto* impl = static_cast<Impl*>(self);
    if (b->buffer->n_datas == 0) return;
    auto slot = std::make_shared<Slot>(b->buffer->datas[0]);
    b->user_data = slot.get();
    impl->slots.push_back(std::move(slot));
  }

  static void on_remove_buffer(void* self, pw_buffer* b) {
    auto* impl = static_cast<Impl*>(self);
    auto* slot = static_cast<Slot*>(b->user_data);
    if (slot == nullptr) return;
    slot->removed = true;  // a frame that holds it keeps the mapping
    std::erase_if(impl->slots, [slot](const auto& s) { return s.get() == slot; });
    b->user_data = nullptr;
  }

  static void on_returned(void* self, std::uint64_t) { static_cast<Impl*>(self)->queue_returned(); }

  void queue_returned() {
    std::vector<std::pair<pw_buffer*, std::shared_ptr<Slot>>> due;
    {
      std::lock_guard lock(returns->mutex);
      due.swap(returns->due);
    }
    for (auto& [buffer, slot] : due) {
      if (!slot->removed) pw_stream_queue_buffer(stream, buffer);
    }
  }

  // The first byte of the buffer's memory, or null.
  static const std::uint8_t* memory(const pw_buffer* b) {
    const spa_data& d = b->buffer->datas[0];
    if (d.type == SPA_DATA_MemPtr) return static_cast<const std::uint8_t*>(d.data);
    const auto* slot = static_cast<const Slot*>(b->user_data);
    return slot != nullptr ? slot->base : nullptr;
  }

  static void on_process(void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->queue_returned();
    pw_buffer* picture = nullptr;
    bool any = false;
    while (pw_buffer* b = pw_stream_dequeue_buffer(impl->stream)) {
      any = true;
      impl->read_pointer(b->buffer);
      if (!impl->has_pixels(b)) {
        pw_stream_queue_buffer(impl->stream, b);
        continue;
      }
      if (picture != nullptr) pw_stream_queue_buffer(impl->stream, picture);
      picture = b;
    }
    if (!any) return;
    if (picture != nullptr) {
      impl->arm_refresh(0);
    } else if (!impl->refresh_armed) {
      impl->arm_refresh(std::max(REFRESH_AFTER_NS, impl->refreshed_at + REFRESH_EVERY_NS - now_ns()));
    }
    if (!impl->deliver(picture) && picture != nullptr) pw_stream_queue_buffer(impl->stream, picture);
  }

  static std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  // Arms the refresh `after` ns from now, or (0) disarms it.
  void arm_refresh(std::int64_t after) {
    if (refresh == nullptr) return;
    timespec value{after / 1'000'000'000, after % 1'000'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop.get()), refresh, &value, nullptr, false);
    refresh_armed = after != 0;
  }

  static void on_refresh(void* self, std::uint64_t) {
    auto* impl = static_cast<Impl*>(self);
    impl->refresh_armed = false;
    impl->refreshed_at = now_ns();
    pw_stream_set_active(impl->stream, false);
    pw_stream_set_active(impl->stream, true);
  }

  bool has_pixels(const pw_buffer* b) const {
    const spa_buffer* buffer = b->buffer;
    if (!have_format || buffer->n_datas == 0 || format.size.width == 0 || format.size.height == 0) return false;
    const spa_data& d = buffer->datas[0];
    return memory(b) != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
           (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
  }

  void read_pointer(spa_buffer* buffer) {
    auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // An id of 0 says that this buffer brings no cursor news.
    if (cursor == nullptr || !spa_meta_cursor_is_valid(cursor)) return;
    pointer_known = true;
    pointer_x = cursor->position.x;
    pointer_y = cursor->position.y;
    // The image comes only when it changed; a program that hides the
    // pointer gets one without a visible pixel.
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (meta == nullptr || cursor->bitmap_offset < sizeof(spa_meta_cursor) ||
        cursor->bitmap_offset + sizeof(spa_meta_bitmap) > meta->size) {
      return;
    }
    const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
    const std::size_t w = bitmap->size.width, h = bitmap->size.height;
    const std::size_t stride = bitmap->stride > 0 ? static_cast<std::size_t>(bitmap->stride) : w * 4;
    const std::size_t room = meta->size - cursor->bitmap_offset;
    int alpha_byte = -1;
    if (bitmap->format == SPA_VIDEO_FORMAT_RGBA || bitmap->format == SPA_VIDEO_FORMAT_BGRA) alpha_byte = 3;
    if (bitmap->format == SPA_VIDEO_FORMAT_ARGB || bitmap->format == SPA_VIDEO_FORMAT_ABGR) alpha_byte = 0;
    if (w == 0 || h == 0) {
      pointer_visible = false;
      return;
    }
    if (alpha_byte < 0 || bitmap->offset < sizeof(spa_meta_bitmap) || stride < w * 4 ||
        bitmap->offset + stride * (h - 1) + w * 4 > room) {
      pointer_visible = true;
      return;
    }
    const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
    bool any = false;
    for (std::size_t y = 0; y < h && !any; ++y) {
      for (std::size_t x = 0; x < w && !any; ++x) any = pixels[y * stride + x * 4 + static_cast<std::size_t>(alpha_byte)] != 0;
    }
    pointer_visible = any;
  }

  // Hands on `picture` (null: the pointer news alone) with the pointer as
  // last read. True when the picture was lent: it goes back to the stream
  // once its last frame is gone, not now.
  bool deliver(pw_buffer* picture) {
    CastBuffer out;
    out.pointer_known = pointer_known;
    out.pointer_x = pointer_x;
    out.pointer_y = pointer_y;
    out.pointer_visible = pointer_visible;
    bool lent = false;
    if (picture != nullptr) {
      const spa_data& d = picture->buffer->datas[0];
      const int w = static_cast<int>(format.size.width);
      const int h = static_cast<int>(format.size.height);
      const std::size_t row = static_cast<std::size_t>(w) * 4;
      const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : row;
      const std::size_t offset = d.chunk->offset % d.maxsize;
      if (stride < row || offset + stride * static_cast<std::size_t>(h - 1) + row > d.maxsize) return false;
      const std::uint8_t* src = memory(picture) + offset;
      auto* slot = static_cast<Slot*>(picture->user_data);
      const bool lendable = d.type == SPA_DATA_MemFd && slot != nullptr && slot->base != nullptr &&
                            returns->lent.load() < static_cast<int>(slots.size()) - KEPT_FREE;
      if (lendable) {
        const auto found = std::find_if(slots.begin(), slots.end(), [slot](const auto& s) { return s.get() == slot; });
        if (found == slots.end()) return false;
        auto held = std::make_shared<Lent>(returns, picture, *found);
        out.pixels = std::shared_ptr<const std::uint8_t>(std::move(held), src);
        out.stride = stride;
        lent = true;
      } else {
        std::shared_ptr<std::uint8_t> pixels = pool->take(row * static_cast<std::size_t>(h));
        if (!pixels) return false;
        if (stride == row) {
          std::memcpy(pixels.get(), src, row * static_cast<std::size_t>(h));
        } else {
          for (int y = 0; y < h; ++y) std::memcpy(pixels.get() + row * y, src + stride * y, row);
        }
        out.pixels = std::move(pixels);
        out.stride = row;
      }
      out.width = w;
      out.height = h;
    }
    on_buffer(std::move(out));
    return lent;
  }
};

PipeWireCast::PipeWireCast(std::uint32_t node, int remote_fd, BufferSink on_buffer, FailureSink on_failure)
    : impl_(std::make_unique<Impl>()) {
  // Ours until PipeWire takes it over.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  } remote{remote_fd};
  init_pipewire_once();
  Impl& i = *impl_;
  i.on_buffer = std::move(on_buffer);
  i.on_failure = std::move(on_failure);
  i.loop.reset(pw_thread_loop_new("vt-screen-cast", nullptr));
  if (!i.loop) throw std::runtime_error("cannot make a PipeWire loop");
  i.context.reset(pw_context_new(pw_thread_loop_get_loop(i.loop.get()), nullptr, 0));
  if (!i.context) throw std::runtime_error("cannot make a PipeWire context");
  if (pw_thread_loop_start(i.loop.get()) < 0) throw std::runtime_error("cannot start the PipeWire thread");

  pw_thread_loop_lock(i.loop.get());
  struct Unlock {
    pw_thread_loop* l;
    ~Unlock() { pw_thread_loop_unlock(l); }
  } unlock{i.loop.get()};
  if (remote.fd >= 0) {
    // PipeWire owns the descriptor from here.
    i.core = pw_context_connect_fd(i.context.get(), std::exchange(remote.fd, -1), nullptr, 0);
    if (i.core == nullptr) throw std::runtime_error("the desktop's PipeWire connection does not answer");
  } else {
    i.core = pw_context_connect(i.context.get(), nullptr, 0);
    if (i.core == nullptr) throw std::runtime_error("PipeWire is not running in this session");
  }
  i.core_events.version = PW_VERSION_CORE_EVENTS;
  i.core_events.error = &Impl::on_core_error;
  pw_core_add_listener(i.core, &i.core_listener, &i.core_events, &i);

  i.stream = pw_stream_new(i.core, "vt-screen-cast",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (i.stream == nullptr) throw std::runtime_error("cannot make a PipeWire stream");
  i.stream_events.version = PW_VERSION_STREAM_EVENTS;
  i.stream_events.state_changed = &Impl::on_state;
  i.stream_events.param_changed = &Impl::on_param;
  i.stream_events.process = &Impl::on_process;
  i.stream_events.add_buffer = &Impl::on_add_buffer;
  i.stream_events.remove_buffer = &Impl::on_remove_buffer;
  pw_stream_add_listener(i.stream, &i.stream_listener, &i.stream_events, &i);
  i.refresh = pw_loop_add_timer(pw_thread_loop_get_loop(i.loop.get()), &Impl::on_refresh, &i);
  i.returns->loop = pw_thread_loop_get_loop(i.loop.get());
  i.returns->event = pw_loop_add_event(i.returns->loop, &Impl::on_returned, &i);
  if (i.returns->event == nullptr) throw std::runtime_error("cannot make a PipeWire event");

  std::uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  const spa_pod* params[1] = {video_format(&b)};
  const int rc = pw_stream_connect(
      i.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
  if (rc < 0) throw std::runtime_error(std::string("cannot connect to the screen stream: ") + spa_strerror(rc));
}

PipeWireCast::~PipeWireCast() = default;

}  // namespace vt::platform::wayland
