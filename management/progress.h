// How far the most recent single-device install has come: one process-wide record that the
// install route resets and advances and the progress route reads, under one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace management {

class DeviceProcess {
 public:
  // Total 9, Step 0, Percentage empty.
  void Reset(int64_t total = 9);
  void Write();         // one more stage done
  std::string Read();   // the progress text; "OK" once finished
  void Finish();        // prints "execute OK"; Percentage "OK"

  // The text of `step` of `total`: "%.2f" of the step read back, divided by the total, times
  // 100, in its shortest form ("NaN" for 0 of 0).
  static std::string Text(double step, int64_t total);

 private:
  std::mutex mu_;  // guards the three fields
  int64_t Total = 0;
  double Step = 0;
  std::string Percentage;
};

// The one record of the process.
extern DeviceProcess deviceProcess;

}  // namespace management
