#include "launcher/image_scale.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace vt::launcher {
namespace {

constexpr double kLobes = 3.0;

double lanczos(double x) {
  if (x == 0.0) return 1.0;
  if (std::abs(x) >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For each output position, the source indices and normalised weights that
// contribute to it. When shrinking, the filter is widened by the scale so
// that every source pixel counts.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

Taps make_taps(int in_size, int out_size) {
  Taps taps;
  const double scale = static_cast<double>(in_size) / out_size;
  const double support = kLobes * std::max(1.0, scale);
  const double stretch = std::max(1.0, scale);
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(in_size - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> w;
    double sum = 0.0;
    for (int i = lo; i <= hi; ++i) {
      const double value = lanczos((i + 0.5 - centre) / stretch);
      w.push_back(value);
      sum += value;
    }
    if (sum != 0.0) {
      for (double& value : w) value /= sum;
    }
    taps.first.push_back(lo);
    taps.weights.push_back(std::move(w));
  }
  return taps;
}

}  // namespace

QImage lanczos_scaled(const QImage& source, int width, int height) {
  if (source.isNull() || width <= 0 || height <= 0) return {};
  const QImage in = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int in_w = in.width();
  const int in_h = in.height();
  const Taps across = make_taps(in_w, width);
  const Taps down = make_taps(in_h, height);

  // Horizontal pass into a float buffer of in_h rows by width columns.
  std::vector<double> mid(static_cast<size_t>(in_h) * width * 4, 0.0);
  for (int y = 0; y < in_h; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(in.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const auto& w = across.weights[x];
      for (size_t k = 0; k < w.size(); ++k) {
        const QRgb p = row[across.first[x] + static_cast<int>(k)];
        acc[0] += w[k] * qAlpha(p);
        acc[1] += w[k] * qRed(p);
        acc[2] += w[k] * qGreen(p);
        acc[3] += w[k] * qBlue(p);
      }
      std::copy(acc, acc + 4, &mid[(static_cast<size_t>(y) * width + x) * 4]);
    }
  }

  QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    const auto& w = down.weights[y];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < w.size(); ++k) {
        const double* p = &mid[(static_cast<size_t>(down.first[y] + static_cast<int>(k)) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      const int a = std::clamp(static_cast<int>(std::lround(acc[0])), 0, 255);
      // Premultiplied: no channel may exceed alpha after ringing.
      auto channel = [a](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, a); };
      row[x] = qRgba(channel(acc[1]), channel(acc[2]), channel(acc[3]), a);
    }
  }
  return out;
}

}  // namespace vt::launcher
