/*
 * Turns the count of finished install stages into a percentage text, worked out on read and not on
 * write. Until the first reset the text is "NaN", since 0 is divided by 0.
 */
#include "management/progress.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace management {

DeviceProcess deviceProcess;

std::string DeviceProcess::Text(double step, int64_t total) {
  char two[64];
  std::snprintf(two, sizeof two, "%.2f", step);
  double v = std::strtod(two, nullptr) / static_cast<double>(total) * 100;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void DeviceProcess::Reset(int64_t total) {
  std::lock_guard<std::mutex> l(mu_);
  Total = total;
  Step = 0;
  Percentage.clear();
}

void DeviceProcess::Write() {
  std::lock_guard<std::mutex> l(mu_);
  Step += 1;
}

std::string DeviceProcess::Read() {
  std::lock_guard<std::mutex> l(mu_);
  // "OK" stays even if more stages are written; only Reset, which clears the text, lets the
  // percentage be computed again.
  if (Percentage != "OK") Percentage = Text(Step, Total);
  return Percentage;
}

void DeviceProcess::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  std::printf("execute OK\n");
  std::fflush(stdout);
  Percentage = "OK";
}

}  // namespace management
