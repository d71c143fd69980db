#pragma once
// A value or an error, for failures that cross module borders as values.
//
//   Result<Frame, FrameError> r = Frame::decode(bytes);
//   if (!r) return r.error();
//   use(r.value());
//
// Build a failure with `rt::Err(e)`: `return rt::Err(FrameError{...});`.
#include <utility>
#include <variant>

namespace nebu::rt {

template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace nebu::rt
