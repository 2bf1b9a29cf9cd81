/*
 * Gives velmora one pair of names for a result that is either a value or an error. A function
 * returns its value as it is or wraps the error in `unexpected`, and the caller tests the result
 * before reading either side. The library's feature macro picks the standard types or the
 * templates below, so shared code can use only what both offer.
 */
#pragma once
// std::expected where the standard library offers it (g++ 12 in C++23 mode);
// a minimal equivalent otherwise (clang 14, used only for the fuzz build).
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace velmora {
using std::expected;
using std::unexpected;
}  // namespace velmora
#else
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Leaves out `expected` itself, so that copies and moves go to their own constructors.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, expected>)expected(U&& u)
      : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  // Skips check(), but std::get still throws std::bad_variant_access on an error. The standard
  // type promises no such thing, so callers test first.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    // The standard type throws std::bad_expected_access here, so a handler meant for both builds
    // must catch std::exception.
    if (!has_value()) throw std::logic_error("bad expected access");
  }
  // Slot 0 is the value and slot 1 the error. Access goes by index because both may have one type,
  // as in expected<std::string, std::string>.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so only the error is stored: an empty `e_` means success, which is
// also the default state.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (e_) throw std::logic_error("bad expected access");
  }
  // Reads the optional unchecked, so it may be called only after a failure.
  const E& error() const& { return *e_; }
  E& error() & { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace velmora
#endif
