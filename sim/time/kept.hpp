#pragma once
// A member that assigning its object from another leaves as it is: the pointers that wire a model
// to its peers (scheduler, diagnostics, listeners, interrupt controller) and the settings of its
// owner. Every model's state is then plain data that a snapshot copies with the defaulted
// assignment, while each model stays wired to the peers it was built with; nothing needs
// re-pointing after a copy. A copy-constructed object is wired as the original was.
//
// Kept<T> reads and writes like the T it holds: a pointer through ->, *, comparison and
// conversion; a class (a vector, an array, a struct) through its own members.

#include <type_traits>

namespace sim {

template <typename T, bool kClass = std::is_class_v<T>>
class Kept {
 public:
  Kept() = default;
  Kept(T value) : value_(value) {}  // NOLINT(google-explicit-constructor): reads as a T
  Kept(const Kept&) = default;
  Kept& operator=(const Kept&) { return *this; }
  Kept& operator=(T value) {
    value_ = value;
    return *this;
  }
  operator T() const { return value_; }  // NOLINT(google-explicit-constructor)
  T operator->() const requires std::is_pointer_v<T> { return value_; }

 private:
  T value_{};
};

template <typename T>
class Kept<T, true> : public T {
 public:
  Kept() = default;
  Kept(const T& value) : T(value) {}  // NOLINT(google-explicit-constructor)
  Kept(const Kept&) = default;
  Kept& operator=(const Kept&) { return *this; }
  Kept& operator=(const T& value) {
    T::operator=(value);
    return *this;
  }
};

}  // namespace sim
