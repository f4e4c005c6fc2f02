// The Platform seam bound to real runtime objects: each call goes to the method-table position
// that abi.h gives. Only activation differs between the device and a test, so it comes in as a
// function.
#pragma once

#include "Pivrelle/platform.h"

namespace Pivrelle {

// Gets the activation factory (or statics) of a runtime class as the interface iid.
using ActivationFunction = HResult (*)(std::u16string_view className, const abi::Guid& iid,
                                       void** factory);

class ComPlatform final : public Platform {
 public:
  explicit constexpr ComPlatform(ActivationFunction activate) : activate_(activate) {}

  HResult QueryInterface(void* object, const abi::Guid& iid, void** out) override;
  void Release(void* object) override;
  HResult GetActivationFactory(std::u16string_view className, const abi::Guid& iid,
                               void** factory) override;
  HResult ActivateInstance(void* factory, void** instance) override;
  HResult CalendarSetToNow(void* calendar) override;
  HResult CalendarAddNanoseconds(void* calendar, int32_t nanoseconds) override;
  HResult CalendarGetDateTime(void* calendar, abi::DateTime* result) override;
  HResult FromHistoricalTargetTime(void* timestampStatics, abi::DateTime targetTime,
                                   void** timestamp) override;
  HResult GetDefaultLocator(void* locatorStatics, void** locator) override;
  HResult TryLocateAtTimestamp(void* locator, void* timestamp, void* coordinateSystem,
                               void** location) override;
  HResult GetOrientation(void* location, abi::Quaternion* value) override;
  HResult GetPosition(void* location, abi::Vector3* value) override;

 private:
  ActivationFunction activate_;
};

}  // namespace Pivrelle
