// SPDX-License-Identifier: GPL-3.0-or-later
// The known sound of the end-to-end test, and the check that a recorded Ogg Vorbis file holds it.
//
//   hibarune_sound_check write OUT.wav        writes the test sound (44100 Hz, 16 bits, stereo)
//   hibarune_sound_check compare FILE.ogg     decodes FILE.ogg and looks for the test sound in it
//   hibarune_sound_check compare-resampled FILE.ogg
//                                             the same for a sound that went through a server running
//                                             at another rate (PipeWire at 48 kHz): the round trip
//                                             shifts it by a fraction of a frame, which is found and
//                                             taken out before the same checks
//
// The sound is an exponential sweep on each channel, rising on the left and falling on the right at
// a different level. A sweep correlates with itself at one lag only, so the place where the played
// sound landed in the recording is found without knowing the server's latency or when the recording
// started; the two channels differ in direction and level, so swapped or mixed channels and a wrong
// sample scale all show up as a loss of signal-to-noise ratio or a wrong gain.
//
// What compare requires, and why these limits:
//  - 2 channels at 44100 Hz, the format the recorder writes.
//  - The whole sound lies inside the recording: the test plays it after pressing record and stops
//    well after it ended.
//  - Gain within ±1 dB per channel: the server plays and captures at unit volume and Vorbis keeps
//    levels; a wrong sample conversion is off by 6 dB or more.
//  - Signal-to-noise ratio over the whole sound of at least 20 dB per channel: Vorbis at quality 0.5
//    reaches about 30 dB on these sweeps; a lost or doubled capture block inside the sound moves the
//    rest of it by 400 ms, which leaves a residual as large as the signal (below 3 dB).
//  - At least 10 dB in each 50 ms window, so that a short gap or a few doubled frames, which the
//    whole-sound figure could average away, still fail.
//  - Outside the sound (beyond a margin for the codec's pre-echo) the recording is near silence,
//    peak below -40 dBFS: the private server plays nothing else, so a copy of the sound there means
//    a capture block reached the file twice.
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr int Channels = 2;
constexpr double Seconds = 3.0;
constexpr double FadeSeconds = 0.02;

struct TChannel {
  double startHz;
  double endHz;
  double amplitude;
};
constexpr TChannel Sweeps[Channels] = {{150.0, 6000.0, 0.5}, {5000.0, 200.0, 0.3}};

constexpr double MaxGainErrorDb = 1.0;
constexpr double MinSnrDb = 20.0;
constexpr double MinWindowSnrDb = 10.0;
constexpr double WindowSeconds = 0.05;
constexpr double MarginSeconds = 0.05;
constexpr double MaxOutsidePeakDb = -40.0;

using TStereo = std::vector<std::vector<float>>;  // [channel][frame]

// Samples as the WAV file holds them, so that the comparison sees the same quantised values that
// were played.
TStereo MakeSound() {
  const auto frames = static_cast<std::size_t>(Seconds * Rate);
  TStereo sound(Channels, std::vector<float>(frames));
  for (int c = 0; c < Channels; ++c) {
    const TChannel& ch = Sweeps[c];
    const double k = std::log(ch.endHz / ch.startHz) / Seconds;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / Rate;
      const double phase = 2.0 * std::numbers::pi * ch.startHz * (std::exp(k * t) - 1.0) / k;
      const double edge = std::min(t, Seconds - t) / FadeSeconds;
      const double fade = edge >= 1.0 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
      const auto s16 = static_cast<std::int16_t>(std::lround(32767.0 * ch.amplitude * fade * std::sin(phase)));
      sound[c][i] = static_cast<float>(s16) / 32768.0f;
    }
  }
  return sound;
}

void PutLe(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool WriteWav(const std::string& path, const TStereo& sound) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<std::uint32_t>(sound[0].size());
  const std::uint32_t dataBytes = frames * Channels * 2;
  out.write("RIFF", 4);
  PutLe(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);  // PCM
  PutLe(out, Channels, 2);
  PutLe(out, Rate, 4);
  PutLe(out, Rate * Channels * 2, 4);
  PutLe(out, Channels * 2, 2);
  PutLe(out, 16, 2);
  out.write("data", 4);
  PutLe(out, dataBytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < Channels; ++c) PutLe(out, static_cast<std::uint16_t>(std::lround(sound[c][i] * 32768.0f)), 2);
  out.close();
  return !out.fail();
}

struct TDecoded {
  long rate = 0;
  int channels = 0;
  TStereo samples;
};

bool DecodeOgg(const std::string& path, TDecoded& decoded) {
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0) {
    std::fprintf(stderr, "%s: not an Ogg Vorbis file libvorbisfile can open\n", path.c_str());
    return false;
  }
  const vorbis_info* info = ov_info(&file, -1);
  decoded.rate = info->rate;
  decoded.channels = info->channels;
  decoded.samples.assign(static_cast<std::size_t>(info->channels), {});
  int section = 0;
  bool ok = true;
  for (;;) {
    float** pcm = nullptr;
    const long n = ov_read_float(&file, &pcm, 4096, &section);
    if (n == 0) break;
    if (n < 0) {
      std::fprintf(stderr, "%s: decoding failed (libvorbisfile error %ld)\n", path.c_str(), n);
      ok = false;
      break;
    }
    if (section != 0) {
      std::fprintf(stderr, "%s: holds more than one logical stream\n", path.c_str());
      ok = false;
      break;
    }
    for (int c = 0; c < decoded.channels; ++c) decoded.samples[c].insert(decoded.samples[c].end(), pcm[c], pcm[c] + n);
  }
  ov_clear(&file);
  return ok;
}

void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The lag (in frames, into the recording) where the sound matches best, summed over both channels.
// Only lags that keep the whole sound inside the recording count.
std::size_t BestLag(const TStereo& recording, const TStereo& sound) {
  const std::size_t recFrames = recording[0].size();
  const std::size_t soundFrames = sound[0].size();
  std::size_t n = 1;
  while (n < recFrames + soundFrames) n <<= 1;
  std::vector<std::complex<double>> sum(n);
  for (int c = 0; c < Channels; ++c) {
    std::vector<std::complex<double>> r(n), s(n);
    std::copy(recording[c].begin(), recording[c].end(), r.begin());
    std::copy(sound[c].begin(), sound[c].end(), s.begin());
    Fft(r, false);
    Fft(s, false);
    for (std::size_t i = 0; i < n; ++i) sum[i] += r[i] * std::conj(s[i]);
  }
  Fft(sum, true);
  std::size_t best = 0;
  for (std::size_t lag = 1; lag + soundFrames <= recFrames; ++lag)
    if (sum[lag].real() > sum[best].real()) best = lag;
  return best;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

struct TFit {
  double gain;
  double snrDb;
};

// Least-squares gain of the recording against the sound over [from, to), and the ratio of the sound's
// energy to what is left after removing the sound at unit gain.
TFit FitSpan(const std::vector<float>& recorded, std::size_t lag, const std::vector<float>& sound, std::size_t from,
             std::size_t to) {
  double cross = 0.0, energy = 0.0, residual = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = sound[i];
    const double r = recorded[lag + i];
    cross += s * r;
    energy += s * s;
    residual += (r - s) * (r - s);
  }
  return {cross / energy, Db(energy / std::max(residual, 1e-30))};
}

// The sound delayed by `delay` frames (|delay| < 1), by windowed-sinc interpolation: what a recording
// shifted by a fraction of a frame should hold.
TStereo Delayed(const TStereo& sound, double delay) {
  constexpr int Half = 32;
  std::vector<double> taps(2 * Half + 1);
  for (int k = -Half; k <= Half; ++k) {
    const double x = k + delay;
    const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double hann = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (Half + 1));
    taps[static_cast<std::size_t>(k + Half)] = sinc * hann;
  }
  TStereo out(sound.size(), std::vector<float>(sound[0].size()));
  const auto frames = static_cast<std::ptrdiff_t>(sound[0].size());
  for (std::size_t c = 0; c < sound.size(); ++c)
    for (std::ptrdiff_t i = 0; i < frames; ++i) {
      double sum = 0.0;
      for (int k = -Half; k <= Half; ++k) {
        const std::ptrdiff_t j = i - k;
        if (j >= 0 && j < frames)
          sum += sound[c][static_cast<std::size_t>(j)] * taps[static_cast<std::size_t>(k + Half)];
      }
      out[c][static_cast<std::size_t>(i)] = static_cast<float>(sum);
    }
  return out;
}

// The fractional delay (-1 to 1 frames) that best explains the recording at `lag`: coarse, then fine.
double BestDelay(const TStereo& recording, std::size_t lag, const TStereo& sound) {
  const std::size_t frames = sound[0].size();
  const auto residual = [&](double delay) {
    const TStereo shifted = Delayed(sound, delay);
    double sum = 0.0;
    for (int c = 0; c < Channels; ++c)
      for (std::size_t i = 0; i < frames; ++i) {
        const double d = recording[c][lag + i] - shifted[c][i];
        sum += d * d;
      }
    return sum;
  };
  double best = 0.0;
  double bestResidual = residual(0.0);
  for (double step : {0.1, 0.01}) {
    const double centre = best;
    for (int k = -10; k <= 10; ++k) {
      const double delay = centre + k * step;
      if (k == 0 || std::abs(delay) >= 1.0) continue;
      const double r = residual(delay);
      if (r < bestResidual) {
        bestResidual = r;
        best = delay;
      }
    }
  }
  return best;
}

int Compare(const std::string& path, bool resampled) {
  TDecoded decoded;
  if (!DecodeOgg(path, decoded)) return 1;
  std::printf("%s: %d channel(s), %ld Hz, %zu frames (%.2f s)\n", path.c_str(), decoded.channels, decoded.rate,
              decoded.samples.empty() ? std::size_t{0} : decoded.samples[0].size(),
              decoded.samples.empty() ? 0.0 : static_cast<double>(decoded.samples[0].size()) / Rate);
  if (decoded.channels != Channels || decoded.rate != Rate) {
    std::printf("FAIL: expected %d channels at %d Hz\n", Channels, Rate);
    return 1;
  }
  TStereo sound = MakeSound();
  const std::size_t soundFrames = sound[0].size();
  if (decoded.samples[0].size() < soundFrames) {
    std::printf("FAIL: the recording is shorter than the played sound (%.2f s)\n", Seconds);
    return 1;
  }
  const std::size_t lag = BestLag(decoded.samples, sound);
  std::printf("played sound found at %.3f s\n", static_cast<double>(lag) / Rate);
  if (resampled) {
    // Only the shift is taken out: a lost or repeated cycle of the server still moves the rest of
    // the sound by whole frames, which no fraction explains, and fails the window check below.
    const double delay = BestDelay(decoded.samples, lag, sound);
    std::printf("fractional delay %+.2f frames\n", delay);
    sound = Delayed(sound, delay);
  }

  bool ok = true;
  const char* names[Channels] = {"left", "right"};
  const auto window = static_cast<std::size_t>(WindowSeconds * Rate);
  for (int c = 0; c < Channels; ++c) {
    const TFit whole = FitSpan(decoded.samples[c], lag, sound[c], 0, soundFrames);
    double worst = 1e9;
    double worstAt = 0.0;
    for (std::size_t from = 0; from + window <= soundFrames; from += window) {
      const TFit part = FitSpan(decoded.samples[c], lag, sound[c], from, from + window);
      if (part.snrDb < worst) {
        worst = part.snrDb;
        worstAt = static_cast<double>(from) / Rate;
      }
    }
    const double gainDb = 20.0 * std::log10(std::max(whole.gain, 1e-9));
    std::printf("%-5s: gain %+.2f dB, SNR %.1f dB, worst 50 ms window %.1f dB at %.2f s of the sound\n", names[c],
                gainDb, whole.snrDb, worst, worstAt);
    if (std::abs(gainDb) > MaxGainErrorDb) {
      std::printf("FAIL: %s gain off by more than %.1f dB\n", names[c], MaxGainErrorDb);
      ok = false;
    }
    if (whole.snrDb < MinSnrDb) {
      std::printf("FAIL: %s SNR below %.0f dB\n", names[c], MinSnrDb);
      ok = false;
    }
    if (worst < MinWindowSnrDb) {
      std::printf("FAIL: %s has a window below %.0f dB\n", names[c], MinWindowSnrDb);
      ok = false;
    }
  }

  const auto margin = static_cast<std::size_t>(MarginSeconds * Rate);
  const std::size_t quietBefore = lag > margin ? lag - margin : 0;
  const std::size_t quietAfter = lag + soundFrames + margin;
  float peak = 0.0f;
  for (int c = 0; c < Channels; ++c) {
    const auto& rec = decoded.samples[c];
    for (std::size_t i = 0; i < rec.size(); ++i)
      if (i < quietBefore || i >= quietAfter) peak = std::max(peak, std::abs(rec[i]));
  }
  const double peakDb = 20.0 * std::log10(std::max(peak, 1e-9f));
  std::printf("outside the sound: peak %.1f dBFS\n", peakDb);
  if (peakDb > MaxOutsidePeakDb) {
    std::printf("FAIL: sound outside the played span (peak above %.0f dBFS)\n", MaxOutsidePeakDb);
    ok = false;
  }
  std::printf(ok ? "OK: the recording holds the played sound\n" : "FAIL\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return WriteWav(argv[2], MakeSound()) ? 0 : 1;
  if (argc == 3 && std::string_view(argv[1]) == "compare") return Compare(argv[2], false);
  if (argc == 3 && std::string_view(argv[1]) == "compare-resampled") return Compare(argv[2], true);
  std::fprintf(stderr, "usage: %s write OUT.wav | compare FILE.ogg | compare-resampled FILE.ogg\n", argv[0]);
  return 2;
}
