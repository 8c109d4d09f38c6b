// Result<T, E>: the value of a fallible operation or the error that stopped it.
// Errors are values; exceptions do not cross component boundaries.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrane::base {

// Wraps an error so that a Result can be built from it unambiguously (also when T and E coincide).
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() : v_(std::in_place_index<0>) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace kestrane::base

#define KESTRANE_CONCAT_INNER(a, b) a##b
#define KESTRANE_CONCAT(a, b) KESTRANE_CONCAT_INNER(a, b)

// KESTRANE_TRY(expr): returns the error of a failed Result from the enclosing function.
#define KESTRANE_TRY(expr)                                                          \
  do {                                                                              \
    auto&& kestrane_try_result_ = (expr);                                           \
    if (!kestrane_try_result_) return ::kestrane::base::err(std::move(kestrane_try_result_).error()); \
  } while (0)

// KESTRANE_TRY_ASSIGN(decl, expr): `decl = value of expr`, or return its error.
//   KESTRANE_TRY_ASSIGN(auto doc, parse(text));
#define KESTRANE_TRY_ASSIGN(decl, expr)                                             \
  auto&& KESTRANE_CONCAT(kestrane_try_r_, __LINE__) = (expr);                       \
  if (!KESTRANE_CONCAT(kestrane_try_r_, __LINE__))                                  \
    return ::kestrane::base::err(std::move(KESTRANE_CONCAT(kestrane_try_r_, __LINE__)).error()); \
  decl = std::move(KESTRANE_CONCAT(kestrane_try_r_, __LINE__)).value()

// Coroutine forms (co_return instead of return).
#define KESTRANE_CO_TRY(expr)                                                       \
  do {                                                                              \
    auto&& kestrane_try_result_ = (expr);                                           \
    if (!kestrane_try_result_) co_return ::kestrane::base::err(std::move(kestrane_try_result_).error()); \
  } while (0)

#define KESTRANE_CO_TRY_ASSIGN(decl, expr)                                          \
  auto&& KESTRANE_CONCAT(kestrane_try_r_, __LINE__) = (expr);                       \
  if (!KESTRANE_CONCAT(kestrane_try_r_, __LINE__))                                  \
    co_return ::kestrane::base::err(std::move(KESTRANE_CONCAT(kestrane_try_r_, __LINE__)).error()); \
  decl = std::move(KESTRANE_CONCAT(kestrane_try_r_, __LINE__)).value()
