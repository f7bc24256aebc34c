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

template <class T>
const T& upload::Slot(const std::optional<std::vector<T>>& column, std::int64_t index) const {
  if (!column || index < 0 || index >= static_cast<std::int64_t>(column->size())) throw Fail(hr::SubscriptOutOfRange);
  return (*column)[static_cast<std::size_t>(index)];
}

}  // namespace pallun
