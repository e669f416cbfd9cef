// The capture session of the X11 screen grabber: its display connection,
// shared memory capture buffers, damage tracking and the comparison of
// captures by their tiles' signatures. When
// to capture, and what becomes of a capture, is the grabber's.

#include "platform/linux/x11_capture_session.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace vt::platform::x11 {

using namespace std::chrono_literals;
using Clock = CaptureSession::Clock;

// A System V shared memory block mapped into this process. Frames showing
// its pixels may outlive the session that made it, so it is shared with them.
class ShmBlock {
 public:
  explicit ShmBlock(std::size_t bytes) {
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) throw std::runtime_error("no shared memory for a capture");
    void* at = shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(id_, IPC_RMID, nullptr);
      throw std::runtime_error("cannot map shared memory for a capture");
    }
    addr_ = static_cast<std::uint8_t*>(at);
  }
  ShmBlock(const ShmBlock&) = delete;
  ShmBlock& operator=(const ShmBlock&) = delete;
  ~ShmBlock() {
    remove();
    shmdt(addr_);
  }

  int id() const { return id_; }
  std::uint8_t* addr() const { return addr_; }
  // Marks the block for removal: it goes away with its last detach, even if
  // the process dies. Once the X server has attached it, nobody else needs to.
  void remove() {
    if (!removed_) shmctl(id_, IPC_RMID, nullptr);
    removed_ = true;
  }

  // Set while a frame shows the pixels; cleared (on any thread) by the last
  // such frame going away, after its holders' last reads.
  std::atomic<bool> lent{false};

 private:
  int id_ = -1;
  std::uint8_t* addr_ = nullptr;
  bool removed_ = false;
};

namespace {

// Capture buffers per session: one being filled, the newest frame, and one
// that a taker is still reading. A taker that is done with a frame at once
// (the H.264 streams, which convert it first) leaves one enough.
constexpr std::size_t CAPTURE_BUFFERS = 3;
// The side of the squares a capture's signature hashes.
constexpr int TILE = 64;
// A buffer beyond the first that no capture needed for this long is let go:
// a still screen, or takers that keep up, need fewer.
constexpr auto BUFFER_SPARE_FOR = 1s;
// With every buffer shown by a frame, a capture waits this long for one to
// come free before another is made: a taker that only converts the frame
// (the H.264 streams) is done within it, and then one buffer does.
constexpr auto BUFFER_WAIT = 6ms;

// What frames over a capture buffer share: it hands the buffer back when the
// last of them goes.
struct Lease {
  explicit Lease(std::shared_ptr<ShmBlock> b) : block(std::move(b)) { block->lent.store(true, std::memory_order_relaxed); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { block->lent.store(false, std::memory_order_release); }
  std::shared_ptr<ShmBlock> block;
};

void destroy_image(XImage* img) {
  if (img == nullptr) return;
  // An SHM image's pixels belong to its block.
  if (img->obdata != nullptr) img->data = nullptr;
  XDestroyImage(img);
}

bool usable(const XImage* img) { return img->bits_per_pixel == 32 && img->bytes_per_line >= img->width * 4; }

void describe(const XImage* img, Frame& frame) {
  frame.width = img->width;
  frame.height = img->height;
  frame.stride = static_cast<std::size_t>(img->bytes_per_line);
}

}  // namespace

// A hash of the pixels of one tile. Each step is a bijection of the state for
// a given word, so pictures that differ in one word never hash alike.
std::uint64_t tile_hash(const Frame& f, int tx, int ty) {
  const int x0 = tx * TILE, y0 = ty * TILE;
  const auto bytes = static_cast<std::size_t>(std::min(TILE, f.width - x0)) * 4;
  std::uint64_t h = 0x243f6a8885a308d3ull;
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 32;
  };
  for (int y = y0; y < std::min(y0 + TILE, f.height); ++y) {
    const std::uint8_t* row = f.pixels + static_cast<std::size_t>(y) * f.stride + static_cast<std::size_t>(x0) * 4;
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, row + i, 8);
      mix(w);
    }
    for (; i < bytes; i += 4) {
      std::uint32_t w;
      std::memcpy(&w, row + i, 4);
      mix(w);
    }
  }
  return h;
}

CaptureSession::CaptureSession() : display_(open_display()) {
  Display* d = display_.get();
  root_ = DefaultRootWindow(d);
  monitor_ = primary_monitor(d);
  if (monitor_.width <= 0 || monitor_.height <= 0) throw std::runtime_error("no monitor to capture");
  // The first buffer is made now, to learn whether the X server takes
  // shared memory from this process at all; without it, plain GetImage.
  use_shm_ = XShmQueryExtension(d) && add_buffer();
  int error_base = 0;
  if (XDamageQueryExtension(d, &damage_event_base_, &error_base)) {
    damage_ = XDamageCreate(d, root_, XDamageReportBoundingBox);
  }
  int xi_event = 0;
  int xi_error = 0;
  int major = 2;
  int minor = 0;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &xi_event, &xi_error) && XIQueryVersion(d, &major, &minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    raw_motion_ = XISelectEvents(d, root_, &mask, 1) == Success;
  }
  // Screen size and monitor changes arrive as events, so that the capture
  // follows them at once rather than at the next periodic check.
  if (XRRQueryExtension(d, &randr_event_base_, &error_base)) {
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  XFlush(d);
}

CaptureSession::~CaptureSession() {
  Display* d = display_.get();
  // Requests on a broken connection are unsafe; the X server let go of
  // everything with it anyway.
  const bool alive = !lost(d);
  if (alive && damage_ != 0) XDamageDestroy(d, damage_);
  for (auto& b : buffers_) {
    if (alive) XShmDetach(d, &b->info);
  }
  if (alive && !buffers_.empty()) XSync(d, False);
  // A block that a frame still shows stays mapped until that frame goes.
  for (auto& b : buffers_) destroy_image(b->image);
}

CaptureSession::Events CaptureSession::take_events() {
  read_events(nullptr);
  Events got = std::exchange(pending_, {});
  got.damaged = got.damaged || damage_ == 0;
  return got;
}

bool CaptureSession::undamaged_since_baseline() {
  if (damage_ == 0) return false;
  read_events(nullptr);
  return since_baseline_.empty();
}

Area CaptureSession::damage_since_baseline() const {
  if (damage_ == 0) return whole();
  return since_baseline_;
}

bool CaptureSession::nothing_to_take() {
  return !pending_.damaged && !pending_.geometry && !pending_.pointer_moved &&
         XEventsQueued(display_.get(), QueuedAlready) == 0;
}

bool CaptureSession::pointer(int& x, int& y) {
  const PointerOnRoot at = query_pointer(display_.get(), root_);
  if (!at.same_screen) return false;
  x = at.x - monitor_.x;
  y = at.y - monitor_.y;
  return true;
}

bool CaptureSession::monitor_changed() {
  const auto now = primary_monitor(display_.get());
  return now.x != monitor_.x || now.y != monitor_.y || now.width != monitor_.width || now.height != monitor_.height;
}

CaptureSession::Shot CaptureSession::capture(Frame& frame) {
  Display* d = display_.get();
  Buffer* buffer = nullptr;
  if (use_shm_) {
    buffer = free_buffer();
    if (buffer == nullptr) return Shot::no_buffer;
  }
  // Drawing from here on raises a new damage event; what came before is
  // in this capture. The damage is reset first so that nothing drawn
  // before the capture is left without an event.
  read_events(nullptr);
  if (damage_ != 0) XDamageSubtract(d, damage_, None, None);
  pending_.damaged = false;
  if (buffer != nullptr) {
    if (!XShmGetImage(d, root_, buffer->image, monitor_.x, monitor_.y, AllPlanes)) return Shot::failed;
    if (!usable(buffer->image)) return Shot::failed;
    describe(buffer->image, frame);
    // No frame shows this buffer, so none holds a lease on it.
    auto lease = std::make_shared<const Lease>(buffer->block);
    buffer->lease = lease;
    frame.pixels = buffer->block->addr();
    frame.storage = std::move(lease);
    buffer->used = Clock::now();
    last_buffer_ = buffer;
    let_spares_go(buffer->used);
  } else {
    XImage* img = XGetImage(d, root_, monitor_.x, monitor_.y, static_cast<unsigned>(monitor_.width),
                            static_cast<unsigned>(monitor_.height), AllPlanes, ZPixmap);
    if (img == nullptr) return Shot::failed;
    std::shared_ptr<XImage> owned(img, destroy_image);
    if (!usable(img)) return Shot::failed;
    describe(img, frame);
    frame.pixels = reinterpret_cast<const std::uint8_t*>(img->data);
    frame.storage = std::move(owned);
    last_image_ = frame.storage;
  }
  last_shape_.width = frame.width;
  last_shape_.height = frame.height;
  last_shape_.stride = frame.stride;
  last_shape_.pixels = frame.pixels;
  capture_known_ = false;
  capture_signatures_.reset();  // until same_as_baseline has them
  // Events that came with the reply, and drawing since the reset that
  // the capture may or may not show.
  after_capture_ = {};
  read_events(&after_capture_);
  return Shot::taken;
}

bool CaptureSession::same_as_baseline(Frame& frame, const Area& where) {
  const bool same = compare_tiles(frame, where);
  capture_signatures_ = std::make_shared<const std::vector<std::uint64_t>>(capture_tiles_);
  frame.tiles = capture_signatures_;
  frame.tile_size = TILE;
  return same;
}

bool CaptureSession::compare_tiles(const Frame& frame, const Area& where) {
  const int tx = (frame.width + TILE - 1) / TILE, ty = (frame.height + TILE - 1) / TILE;
  const auto count = static_cast<std::size_t>(tx) * static_cast<std::size_t>(ty);
  const bool comparable = baseline_known_ && baseline_tiles_.size() == count;
  capture_tiles_.resize(count);
  capture_known_ = true;
  if (!comparable) {
    for (int y = 0; y < ty; ++y) {
      for (int x = 0; x < tx; ++x) capture_tiles_[static_cast<std::size_t>(y) * tx + x] = tile_hash(frame, x, y);
    }
    return false;
  }
  // Outside `where` nothing was drawn since the baseline.
  std::copy(baseline_tiles_.begin(), baseline_tiles_.end(), capture_tiles_.begin());
  bool same = true;
  const Area a{std::max(0, where.x0), std::max(0, where.y0), std::min(frame.width, where.x1), std::min(frame.height, where.y1)};
  if (a.empty()) return true;
  for (int y = a.y0 / TILE; y <= (a.y1 - 1) / TILE; ++y) {
    for (int x = a.x0 / TILE; x <= (a.x1 - 1) / TILE; ++x) {
      const auto i = static_cast<std::size_t>(y) * tx + x;
      capture_tiles_[i] = tile_hash(frame, x, y);
      same = same && capture_tiles_[i] == baseline_tiles_[i];
    }
  }
  return same;
}

bool CaptureSession::last_capture_again(Frame& frame) {
  if (last_buffer_ != nullptr) {
    std::shared_ptr<const void> lease = last_buffer_->lease.lock();
    if (!lease) {
      lease = std::make_shared<const Lease>(last_buffer_->block);
      last_buffer_->lease = lease;
    }
    frame.storage = std::move(lease);
  } else if (last_image_) {
    frame.storage = last_image_;
  } else {
    return false;
  }
  frame.width = last_shape_.width;
  frame.height = last_shape_.height;
  frame.stride = last_shape_.stride;
  frame.pixels = last_shape_.pixels;
  frame.tiles = capture_signatures_;
  frame.tile_size = capture_signatures_ ? TILE : 0;
  return true;
}

void CaptureSession::let_spares_go(Clock::time_point now) {
  while (buffers_.size() > 1) {
    Buffer& b = *buffers_.back();
    if (b.block->lent.load(std::memory_order_acquire) || now - b.used < BUFFER_SPARE_FOR) return;
    if (last_buffer_ == &b) return;
    XShmDetach(display_.get(), &b.info);
    destroy_image(b.image);
    buffers_.pop_back();
  }
}

CaptureSession::Buffer* CaptureSession::free_buffer() {
  for (auto& b : buffers_) {
    if (!b->block->lent.load(std::memory_order_acquire)) {
      none_free_ = false;
      return b.get();
    }
  }
  const auto now = Clock::now();
  if (!none_free_) {
    none_free_ = true;
    none_free_since_ = now;
  }
  if (now - none_free_since_ < BUFFER_WAIT) return nullptr;
  if (buffers_.size() < CAPTURE_BUFFERS && add_buffer()) {
    none_free_ = false;
    return buffers_.back().get();
  }
  return nullptr;
}

bool CaptureSession::add_buffer() {
  Display* d = display_.get();
  const int screen = DefaultScreen(d);
  auto b = std::make_unique<Buffer>();
  b->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &b->info,
                             static_cast<unsigned>(monitor_.width), static_cast<unsigned>(monitor_.height));
  if (b->image == nullptr) return false;
  try {
    b->block = std::make_shared<ShmBlock>(static_cast<std::size_t>(b->image->bytes_per_line) * b->image->height);
  } catch (const std::runtime_error&) {
    destroy_image(b->image);
    return false;
  }
  b->info.shmid = b->block->id();
  b->info.shmaddr = b->image->data = reinterpret_cast<char*>(b->block->addr());
  b->info.readOnly = False;
  const bool attached = XShmAttach(d, &b->info) != 0;
  XSync(d, False);
  b->block->remove();
  // An X server that cannot reach our memory (another host, say) says so
  // with an error, which the sync brings in.
  if (!attached || take_error(d) || lost(d)) {
    destroy_image(b->image);
    return false;
  }
  b->used = Clock::now();
  buffers_.push_back(std::move(b));
  return true;
}

void CaptureSession::read_events(Area* extra) {
  Display* d = display_.get();
  while (!lost(d) && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (damage_ != 0 && ev.type == damage_event_base_ + XDamageNotify) {
      const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
      // Only what lies on the monitor counts.
      Area a{std::max(0, area.x - monitor_.x), std::max(0, area.y - monitor_.y),
             std::min(monitor_.width, area.x + static_cast<int>(area.width) - monitor_.x),
             std::min(monitor_.height, area.y + static_cast<int>(area.height) - monitor_.y)};
      if (a.empty()) continue;
      pending_.damaged = true;
      since_baseline_.add(a);
      if (extra != nullptr) extra->add(a);
    } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
      pending_.pointer_moved = true;
    } else if (randr_event_base_ != 0 && ev.type >= randr_event_base_ && ev.type <= randr_event_base_ + RRNotify) {
      XRRUpdateConfiguration(&ev);
      pending_.geometry = true;
    }
  }
}

}  // namespace vt::platform::x11
