// The page runner's step parser on arbitrary strings: a StepError is its
// answer to a bad step; any other exception or a crash is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "host/steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    const pallun::host::Step step = pallun::host::ParseStep(raw);
    if (step.raw != raw || step.member.empty()) {
      std::fprintf(stderr, "a parsed step lost its text or its member\n");
      std::abort();
    }
  } catch (const pallun::host::StepError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ParseStep threw %s: %s\n", typeid(e).name(), e.what());
    std::abort();
  }
  return 0;
}
