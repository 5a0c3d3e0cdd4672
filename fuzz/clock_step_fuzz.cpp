// Feeds the clock-step comparison a walk of readings built from the input:
// each 8 bytes move the boot clock by 0 to ~4.3 s and the wall clock by that
// plus or minus up to 2^27 ns times a scale up to 2^26 (about 104 days), for
// at most 512 readings, so that no clock leaves int64. Checks that a
// step is reported exactly when the drift leaves the tolerance, with its
// sign, rounded to the nearest second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clock_watch.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  ClockReading now{.wallNs = 1'798'000'000 * kSecond, .bootNs = 1000 * kSecond};
  ClockStepDetector detector(now);
  for (std::size_t at = 0; at + 8 <= size && at < 512 * 8; at += 8) {
    std::uint32_t boot = 0;
    std::int32_t drift = 0;
    std::memcpy(&boot, data + at, 4);
    std::memcpy(&drift, data + at + 4, 4);
    // The low bits of the drift choose its scale.
    const std::int64_t scale = std::int64_t{1} << (drift & 15) * 2 % 27;
    const std::int64_t driftNs = static_cast<std::int64_t>(drift >> 4) * scale;
    const std::int64_t elapsed = boot;
    now.bootNs += elapsed;
    now.wallNs += elapsed + driftNs;
    const std::int64_t step = detector.check(now);
    const std::int64_t tolerance = kSecond + elapsed / 2000;
    if (std::llabs(driftNs) <= tolerance) {
      if (step != 0) std::abort();
      continue;
    }
    if ((step > 0) != (driftNs > 0)) std::abort();
    // Rounded to the nearest second: within half a second of the drift.
    if (std::llabs(step * kSecond - driftNs) > kSecond / 2) std::abort();
  }
  return 0;
}
