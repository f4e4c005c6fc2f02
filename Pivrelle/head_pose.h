// Where the wearer's head was a given time ago: the algorithm behind the GetHeadTransform export,
// over the Platform seam.
#pragma once

#include <cstdint>

#include "Pivrelle/platform.h"

namespace Pivrelle {

// The two objects kept between calls. Plain pointers, zero until first filled, so the DLL's
// process-wide instance is constant-initialised and has nothing to run at process exit (when the
// runtime that owns these objects may already be gone). Filled with compare-and-swap; released
// only by ReleaseCache.
struct Cache {
  void* coordinateSystem;  // the caller's object as ISpatialCoordinateSystem
  void* calendar;          // a Windows.Globalization.Calendar as ICalendar
};

// The seven output places. A null pointer is skipped.
struct PoseOutputs {
  float* rotX;
  float* rotY;
  float* rotZ;
  float* rotW;
  float* posX;
  float* posY;
  float* posZ;
};

// How one call ended; ResultOf gives the boolean the export answers.
enum class Outcome {
  kLocated,                  // all seven outputs written
  kNoCoordinateSystem,       // nothing cached and a null argument
  kNoInspectable,            // the argument did not give IInspectable
  kCoordinateSystemRefused,  // IInspectable did not give ISpatialCoordinateSystem
  kFactoryLookupFailed,      // calendar factory or helper statics could not be had
  kActivationFailed,         // the calendar factory failed to activate an instance
  kNoCalendar,               // no instance, or no ICalendar from it
  kCalendarCallFailed,       // SetToNow, AddNanoseconds or GetDateTime failed
  kTimestampCallFailed,      // FromHistoricalTargetTime failed
  kNoTimestamp,              // FromHistoricalTargetTime gave no timestamp
  kLocatorCallFailed,        // GetDefault or TryLocateAtTimestamp failed
  kNoLocator,                // GetDefault gave no locator
  kNoLocation,               // the device could not be located at the timestamp
  kOrientationFailed,        // nothing written
  kPositionFailed,           // rotation written, position not
};

// The result table: false only when no coordinate system, no calendar or no default locator
// could be had. Every other ending, failures midway included, answers true; callers rely on it.
bool ResultOf(Outcome outcome);

// One call of GetHeadTransform. coordinateSystem is not looked at once one is cached.
Outcome LocateHead(Platform& platform, Cache& cache, void* coordinateSystem,
                   int32_t nanosecondsAgo, const PoseOutputs& out);

inline bool GetHeadTransform(Platform& platform, Cache& cache, void* coordinateSystem,
                             int32_t nanosecondsAgo, const PoseOutputs& out) {
  return ResultOf(LocateHead(platform, cache, coordinateSystem, nanosecondsAgo, out));
}

// Releases each cached object once and empties the cache (library unload).
void ReleaseCache(Platform& platform, Cache& cache);

// Minus the absolute value of nanosecondsAgo, without the overflow of negating INT32_MIN.
constexpr int32_t TargetOffset(int32_t nanosecondsAgo) {
  return nanosecondsAgo < 0 ? nanosecondsAgo : -nanosecondsAgo;
}

// Negation by flipping the sign bit (0 becomes -0).
float FlipSign(float value);

}  // namespace Pivrelle
