// Value-or-error result used by every operation inside the core.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// A failure whose text is a fixed message with its placeholders filled. Each component's typed
// error (IoError, DownloadError, WorkerError, LlmError) keeps a kind callers branch on, names its
// text `message` too, and converts with to_error().
struct Error {
  std::string message;
};

// A typed error that converts to the common one.
template <class E>
concept ConvertsToError = requires(const E& e) {
  { e.to_error() } -> std::same_as<Error>;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // A handler answers a lower layer's failure as it is: `return r.error();`.
  template <ConvertsToError F>
  requires std::same_as<E, Error> Result(const F& error) : Result(error.to_error()) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}  // NOLINT
  template <ConvertsToError F>
  requires std::same_as<E, Error> Result(const F& error) : Result(error.to_error()) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *e_; }
  E& error() { return *e_; }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace corvane
