// SPDX-License-Identifier: GPL-3.0-or-later
// How long sound takes to light the window's left meter. Plays bursts of a tone into the default
// sink, each once the meter has gone dark and at a random phase against its ticks, and reads the
// meter's bottom pixel back from the X server about every millisecond. A burst counts from the moment
// a probe of the default source, reading it 5 ms at a time, hears its first frame: the figure is what
// the program takes beyond a client that only listens (its delivery, its tick and its drawing).
//
//   meter_latency WINDOW_ID [BURSTS]     (WINDOW_ID as xdotool prints it; BURSTS default 20)
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// The bottom row of the left meter box in the window: panel at (394, 8), box one pixel inside, 7 × 130.
constexpr int MeterX = 398;
constexpr int MeterBottomY = 8 + 1 + 129;
constexpr int Rate = 44100;
constexpr int ChunkFrames = Rate / 200;  // 5 ms
constexpr int BurstChunks = 20;          // 100 ms of tone

bool MeterLit(xcb_connection_t* c, xcb_window_t window) {
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, MeterX, MeterBottomY, 1, 1, ~0u),
                          nullptr),
      &std::free);
  if (!image || xcb_get_image_data_length(image.get()) < 4) return false;
  std::uint32_t pixel;
  std::copy_n(xcb_get_image_data(image.get()), 4, reinterpret_cast<std::uint8_t*>(&pixel));
  return (pixel & 0xffffffu) == 0x00ff00u;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WINDOW_ID [BURSTS]\n", argv[0]);
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const int bursts = argc > 2 ? std::atoi(argv[2]) : 20;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot reach the X server\n");
    return 1;
  }

  const pa_sample_spec format{PA_SAMPLE_S16LE, Rate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 4 * Rate / 50;  // 20 ms queued at most
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* player =
      pa_simple_new(nullptr, "meter_latency", PA_STREAM_PLAYBACK, nullptr, "bursts", &format, nullptr, &attr, &error);
  if (player == nullptr) {
    std::fprintf(stderr, "cannot play: %d\n", error);
    return 1;
  }

  pa_buffer_attr probeAttr = attr;
  probeAttr.fragsize = 4 * ChunkFrames;
  pa_simple* probe =
      pa_simple_new(nullptr, "meter_latency", PA_STREAM_RECORD, nullptr, "probe", &format, nullptr, &probeAttr, &error);
  if (probe == nullptr) {
    std::fprintf(stderr, "cannot listen: %d\n", error);
    return 1;
  }

  // The writer keeps the stream fed with silence and plays a burst when asked; the probe notes when
  // the burst's first frame arrives.
  std::atomic<bool> stop{false};
  std::atomic<bool> burstAsked{false};
  std::atomic<bool> listening{false};
  std::atomic<std::int64_t> burstStartNs{0};
  std::thread listener([&] {
    std::vector<std::int16_t> chunk(2 * ChunkFrames);
    while (!stop) {
      int e = 0;
      if (pa_simple_read(probe, chunk.data(), chunk.size() * sizeof(std::int16_t), &e) < 0) {
        std::fprintf(stderr, "read failed: %d\n", e);
        std::exit(1);
      }
      const auto arrived = TClock::now();
      if (!listening) continue;
      for (int f = 0; f < ChunkFrames; ++f) {
        if (std::abs(chunk[2 * f]) < 1000) continue;
        const auto at = arrived - std::chrono::microseconds(1'000'000LL * (ChunkFrames - f) / Rate);
        burstStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        listening = false;
        break;
      }
    }
  });
  std::thread writer([&] {
    std::vector<std::int16_t> silence(2 * ChunkFrames, 0);
    std::vector<std::int16_t> tone(2 * ChunkFrames);
    std::uint64_t phase = 0;
    int burstLeft = 0;
    while (!stop) {
      const std::vector<std::int16_t>* chunk = &silence;
      if (burstLeft == 0 && burstAsked.exchange(false)) burstLeft = BurstChunks;
      if (burstLeft > 0) {
        for (int f = 0; f < ChunkFrames; ++f, ++phase) {
          const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * phase / Rate));
          tone[2 * f] = tone[2 * f + 1] = v;
        }
        chunk = &tone;
        --burstLeft;
      }
      int e = 0;
      if (pa_simple_write(player, chunk->data(), chunk->size() * sizeof(std::int16_t), &e) < 0) {
        std::fprintf(stderr, "write failed: %d\n", e);
        std::exit(1);
      }
    }
  });

  std::mt19937 random(27);
  std::vector<double> figures;
  for (int burst = 0; burst < bursts; ++burst) {
    // Dark first, for a while: the meters have gone to rest unless something keeps them awake.
    while (MeterLit(c, window)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 100));
    burstStartNs = 0;
    listening = true;
    burstAsked = true;
    const auto deadline = TClock::now() + std::chrono::seconds(3);
    bool lit = false;
    while (TClock::now() < deadline && !(lit = MeterLit(c, window)))
      std::this_thread::sleep_for(std::chrono::microseconds(900));
    const auto litAt = TClock::now();
    // The probe may hear it a moment after the meter shows it.
    for (int wait = 0; wait < 200 && burstStartNs == 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lit || burstStartNs == 0) {
      std::printf("burst %2d: no lit pixel within 3 s\n", burst + 1);
      continue;
    }
    const double ms =
        (std::chrono::duration_cast<std::chrono::nanoseconds>(litAt.time_since_epoch()).count() - burstStartNs) / 1e6;
    figures.push_back(ms);
    std::printf("burst %2d: lit %.1f ms after the sound\n", burst + 1, ms);
    std::fflush(stdout);
  }
  stop = true;
  writer.join();
  listener.join();
  pa_simple_free(player);
  pa_simple_free(probe);
  xcb_disconnect(c);
  if (figures.empty()) return 1;
  std::sort(figures.begin(), figures.end());
  std::printf("%zu bursts: min %.1f ms, median %.1f ms, max %.1f ms\n", figures.size(), figures.front(),
              figures[figures.size() / 2], figures.back());
  return figures.size() == static_cast<std::size_t>(bursts) ? 0 : 1;
}
