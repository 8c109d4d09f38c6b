// Result<T, E>: the value of a fallible operation or the error that stopped it.
// Errors are values; exceptions do not cross component boundaries.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrane::base {

namespace result_detail {

// The error's own text for the abort message: text(), to_string(), message() or message, whichever the
// error type has.
template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { std::string(e.text()); }) {
    return std::string(e.text());
  } else if constexpr (requires { std::string(e.to_string()); }) {
    return std::string(e.to_string());
  } else if constexpr (requires { std::string(e.message()); }) {
    return std::string(e.message());
  } else if constexpr (requires { std::string(e.message); }) {
    return std::string(e.message);
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (std::is_enum_v<E>) {
    return "error value " + std::to_string(static_cast<long long>(e));
  } else {
    return "an error";
  }
}

// Reading the wrong side of a Result is a programming fault: stop in every build, saying what was there.
[[noreturn]] inline void misuse(std::string_view what, const std::string& detail) {
  std::fprintf(stderr, "kestrane: %.*s%s\n", static_cast<int>(what.size()), what.data(), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace result_detail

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

  // value() on a failure and error() on a value abort the process (every build), the error's text included.
  T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  E& error() & {
    check_error();
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    check_error();
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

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
  void check_value() const {
    if (!has_value()) {
      result_detail::misuse("Result::value() called on a failure: ", result_detail::error_text(*std::get_if<1>(&v_)));
    }
  }
  void check_error() const {
    if (has_value()) result_detail::misuse("Result::error() called on a value", {});
  }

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
  void value() const {
    if (!has_value()) {
      result_detail::misuse("Result::value() called on a failure: ", result_detail::error_text(*std::get_if<1>(&v_)));
    }
  }
  E& error() & {
    check_error();
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    check_error();
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  void check_error() const {
    if (has_value()) result_detail::misuse("Result::error() called on a value", {});
  }

  std::variant<std::monostate, E> v_;
};

}  // namespace kestrane::base

#define KESTRANE_CONCAT_INNER(a, b) a##b
#define KESTRANE_CONCAT(a, b) KESTRANE_CONCAT_INNER(a, b)
// Each expansion names its temporary apart (__COUNTER__), so a KESTRANE_TRY inside a lambda that is itself
// the argument of a KESTRANE_TRY does not shadow the outer one.
#define KESTRANE_TRY_NAME() KESTRANE_CONCAT(kestrane_try_r_, __COUNTER__)

// KESTRANE_TRY(expr): returns the error of a failed Result from the enclosing function.
#define KESTRANE_TRY(expr) KESTRANE_TRY_IMPL(return, expr, KESTRANE_TRY_NAME())

// KESTRANE_TRY_ASSIGN(decl, expr): `decl = value of expr`, or return its error.
//   KESTRANE_TRY_ASSIGN(auto doc, parse(text));
#define KESTRANE_TRY_ASSIGN(decl, expr) KESTRANE_TRY_ASSIGN_IMPL(return, decl, expr, KESTRANE_TRY_NAME())

// Coroutine forms (co_return instead of return).
#define KESTRANE_CO_TRY(expr) KESTRANE_TRY_IMPL(co_return, expr, KESTRANE_TRY_NAME())
#define KESTRANE_CO_TRY_ASSIGN(decl, expr) KESTRANE_TRY_ASSIGN_IMPL(co_return, decl, expr, KESTRANE_TRY_NAME())

#define KESTRANE_TRY_IMPL(ret, expr, name)                         \
  do {                                                             \
    auto&& name = (expr);                                          \
    if (!name) ret ::kestrane::base::err(std::move(name).error()); \
  } while (0)

#define KESTRANE_TRY_ASSIGN_IMPL(ret, decl, expr, name)          \
  auto&& name = (expr);                                          \
  if (!name) ret ::kestrane::base::err(std::move(name).error()); \
  decl = std::move(name).value()
