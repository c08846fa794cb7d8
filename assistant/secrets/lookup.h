// The three-way outcome of reading a secret: found (with its value), absent (nothing stored under
// the name), or unavailable (the store could not be read, e.g. a locked keyring). A plain value;
// callers must tell absent from unavailable, so it is never a bare optional.
#pragma once

#include <string>
#include <utility>

namespace brelvo {

enum class LookupState { found, absent, unavailable };

template <class T>
struct Lookup {
  LookupState state = LookupState::absent;
  T value{};

  static Lookup of(T v) { return Lookup{LookupState::found, std::move(v)}; }
  static Lookup none() { return Lookup{LookupState::absent, T{}}; }
  static Lookup failed() { return Lookup{LookupState::unavailable, T{}}; }

  bool found() const { return state == LookupState::found; }
  bool absent() const { return state == LookupState::absent; }
  bool unavailable() const { return state == LookupState::unavailable; }
};

}  // namespace brelvo
