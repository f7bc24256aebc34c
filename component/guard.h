// The common error-handling convention: a guarded member runs its whole body
// under one catch, records the failure's description and returns its neutral
// result. Included by the files that define guarded members.
#pragma once

#include <new>

#include "component/upload.h"

namespace pallun {

template <class R, class Body>
R upload::Guarded(R neutral, Body&& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    RecordFailure(failure);
  } catch (const std::bad_alloc&) {
    RecordOutOfMemory();
  }
  return neutral;
}

template <class Body>
void upload::Guarded(Body&& body) {
  Guarded(false, [&] {
    body();
    return true;
  });
}

}  // namespace pallun
