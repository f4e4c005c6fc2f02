// Remembers where the last exception on each thread was thrown, so that the recovery step can
// log the stack of a failing handler (by the time it is caught, that stack is gone).
//
// Every throw in the process passes __cxa_throw; this definition takes its place, saves the
// return addresses of the throwing thread and hands on to the C++ runtime's own.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define ZORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_ADDRESS_SANITIZER 1
#endif
#endif
#if ZORV_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#include "web/middleware.h"

namespace {

constexpr int kMaxFrames = 64;
thread_local void* tFrames[kMaxFrames];
thread_local int tCount = 0;

// The runtime's declaration differs by compiler: GCC declares the function itself with an
// untyped pointer for the type, clang takes <cxxabi.h>'s (std::type_info*, noreturn there).
#if defined(__clang__)
using ThrowType = std::type_info*;
#define ZORV_THROW_NORETURN
#else
using ThrowType = void*;
#define ZORV_THROW_NORETURN [[noreturn]]
#endif
using CxaThrow = void (*)(void*, ThrowType, void (*)(void*));

CxaThrow RealThrow() {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

extern "C" {
ZORV_THROW_NORETURN void __cxa_throw(void* obj, ThrowType type, void (*dest)(void*)) {
  tCount = backtrace(tFrames, kMaxFrames);
#if ZORV_ADDRESS_SANITIZER
  // AddressSanitizer's own __cxa_throw, which this one hides when its runtime is linked in
  // statically (clang), clears the marks of the frames the throw unwinds.
  __asan_handle_no_return();
#endif
  RealThrow()(obj, type, dest);
  __builtin_unreachable();
}
}

namespace web {

std::string CurrentExceptionStack() {
  if (tCount <= 1) return {};
  char** syms = backtrace_symbols(tFrames, tCount);
  std::string out;
  // Frame 0 is __cxa_throw above.
  for (int i = 1; i < tCount; ++i) {
    std::string line = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the symbol part.
    size_t l = line.find('('), plus = line.find('+', l == std::string::npos ? 0 : l);
    if (l != std::string::npos && plus != std::string::npos && plus > l + 1) {
      std::string mangled = line.substr(l + 1, plus - l - 1);
      line = line.substr(0, l + 1) + boost::core::demangle(mangled.c_str()) + line.substr(plus);
    }
    out += "\t" + line + "\n";
  }
  std::free(syms);
  return out;
}

std::string CurrentExceptionText() {
  auto e = std::current_exception();
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace web
