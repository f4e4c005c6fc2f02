// The seam between the head-pose algorithm and the runtime: every runtime call the algorithm
// makes goes through one of these methods, on opaque object pointers. The DLL binds it to real
// runtime objects (ComPlatform); tests bind it to fakes.
#pragma once

#include <cstdint>
#include <string_view>

#include "Pivrelle/abi.h"

namespace Pivrelle {

using abi::HResult;

class Platform {
 public:
  // Interface query on any object. A reference is handed over only when the result succeeds and
  // *out is not null.
  virtual HResult QueryInterface(void* object, const abi::Guid& iid, void** out) = 0;
  virtual void Release(void* object) = 0;

  // The activation factory (or statics) of a runtime class, as the interface iid.
  virtual HResult GetActivationFactory(std::u16string_view className, const abi::Guid& iid,
                                       void** factory) = 0;
  virtual HResult ActivateInstance(void* factory, void** instance) = 0;

  virtual HResult CalendarSetToNow(void* calendar) = 0;
  virtual HResult CalendarAddNanoseconds(void* calendar, int32_t nanoseconds) = 0;
  virtual HResult CalendarGetDateTime(void* calendar, abi::DateTime* result) = 0;

  virtual HResult FromHistoricalTargetTime(void* timestampStatics, abi::DateTime targetTime,
                                           void** timestamp) = 0;
  virtual HResult GetDefaultLocator(void* locatorStatics, void** locator) = 0;
  virtual HResult TryLocateAtTimestamp(void* locator, void* timestamp, void* coordinateSystem,
                                       void** location) = 0;
  virtual HResult GetOrientation(void* location, abi::Quaternion* value) = 0;
  virtual HResult GetPosition(void* location, abi::Vector3* value) = 0;

 protected:
  // Not virtual and trivial: platform objects are never deleted through the seam, and the DLL's
  // binding must have nothing to run at process exit.
  ~Platform() = default;
};

}  // namespace Pivrelle
