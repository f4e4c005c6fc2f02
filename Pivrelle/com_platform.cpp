/*
 * Turns each Platform call into a call through the runtime object's own method table, at the
 * position and with the signature that abi.h gives. Activation is the exception: it goes to the
 * function passed to the constructor. Where a call hands out an object, the out place is set to
 * null first, so a callee that fails without writing leaves null there. Result codes come back
 * unchanged and objects are not checked for null, so callers must pass live objects already seen
 * as the right interface.
 */
#include "Pivrelle/com_platform.h"

namespace Pivrelle {

using abi::Invoke;

HResult ComPlatform::QueryInterface(void* object, const abi::Guid& iid, void** out) {
  *out = nullptr;
  // The table entry takes the identifier by address, so iid must stay alive for the length of the
  // call.
  return Invoke<abi::IUnknown::QueryInterface>(object, &iid, out);
}

void ComPlatform::Release(void* object) { Invoke<abi::IUnknown::Release>(object); }

HResult ComPlatform::GetActivationFactory(std::u16string_view className, const abi::Guid& iid,
                                          void** factory) {
  *factory = nullptr;
  return activate_(className, iid, factory);
}

HResult ComPlatform::ActivateInstance(void* factory, void** instance) {
  *instance = nullptr;
  // Position 6 is the first after the IInspectable methods, so factory must be held as
  // IActivationFactory; another interface has a different method there.
  return Invoke<abi::IActivationFactory::ActivateInstance>(factory, instance);
}

HResult ComPlatform::CalendarSetToNow(void* calendar) {
  return Invoke<abi::ICalendar::SetToNow>(calendar);
}

HResult ComPlatform::CalendarAddNanoseconds(void* calendar, int32_t nanoseconds) {
  return Invoke<abi::ICalendar::AddNanoseconds>(calendar, nanoseconds);
}

HResult ComPlatform::CalendarGetDateTime(void* calendar, abi::DateTime* result) {
  return Invoke<abi::ICalendar::GetDateTime>(calendar, result);
}

HResult ComPlatform::FromHistoricalTargetTime(void* timestampStatics, abi::DateTime targetTime,
                                              void** timestamp) {
  *timestamp = nullptr;
  return Invoke<abi::IPerceptionTimestampHelperStatics::FromHistoricalTargetTime>(
      timestampStatics, targetTime, timestamp);
}

HResult ComPlatform::GetDefaultLocator(void* locatorStatics, void** locator) {
  *locator = nullptr;
  return Invoke<abi::ISpatialLocatorStatics::GetDefault>(locatorStatics, locator);
}

HResult ComPlatform::TryLocateAtTimestamp(void* locator, void* timestamp, void* coordinateSystem,
                                          void** location) {
  *location = nullptr;
  return Invoke<abi::ISpatialLocator::TryLocateAtTimestamp>(locator, timestamp, coordinateSystem,
                                                            location);
}

HResult ComPlatform::GetOrientation(void* location, abi::Quaternion* value) {
  return Invoke<abi::ISpatialLocation::Orientation>(location, value);
}

HResult ComPlatform::GetPosition(void* location, abi::Vector3* value) {
  return Invoke<abi::ISpatialLocation::Position>(location, value);
}

}  // namespace Pivrelle
