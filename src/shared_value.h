// Shared<T>: an immutable value that copies share instead of duplicating,
// read as a `const T&`.
#pragma once

#include <concepts>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

template <typename T>
class Shared;

/// What a Shared<T> is made from: anything that makes a T, except another
/// Shared<T>, which is copied and so shares its value.
template <typename U, typename T>
concept MakesShared = !std::same_as<std::remove_cvref_t<U>, Shared<T>> &&
                      std::constructible_from<T, U>;

/// An immutable value shared by the holders of the same one (a file of
/// 100,000 jobs usually names a handful of cron texts, expressions and
/// scripts). It reads as a `const T&`, and assigning a value gives a job one
/// of its own, so callers use it as they would the value.
template <typename T>
class Shared {
 public:
  Shared() = default;  // T's empty value
  // Implicit on purpose: `job.script = "a.lua"`,
  // `job.expression = cron::make_cron(text)`.
  template <MakesShared<T> U>
  Shared(U&& value)  // NOLINT
      : shared_(std::make_shared<const T>(std::forward<U>(value))) {}

  const T& get() const { return shared_ ? *shared_ : empty(); }
  operator const T&() const { return get(); }  // NOLINT
  // A text also goes where a std::string_view is taken.
  operator std::string_view() const  // NOLINT
      requires std::same_as<T, std::string> {
    return get();
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.shared_ == b.shared_ || a.get() == b.get();
  }
  friend bool operator==(const Shared& a, const T& b) { return a.get() == b; }
  // Exact for a literal, which would otherwise convert to either side.
  friend bool operator==(const Shared& a, const char* b) {
    return a.get() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const Shared& value) {
    return out << value.get();
  }

 private:
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }

  std::shared_ptr<const T> shared_;
};
