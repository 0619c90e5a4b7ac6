#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

// What kept a step from its result: the call that failed and why ("rename", "Permission
// denied"), and where a program reports them, its failure code ("swap") and the platform's
// status number.
struct Error {
  std::string call{};    // empty when the reason says it all
  std::string reason{};  // for people: the system's text, a tool's output, a sentence
  std::string code{};    // the program's failure code, or empty
  long status = 0;       // the platform's status, or 0

  // "call: reason", or the reason alone when there is no call.
  std::string message() const { return call.empty() ? reason : call + ": " + reason; }
};

// An Error that is a text for people and nothing more.
inline Error failure(std::string reason) { return Error{.reason = std::move(reason)}; }

// The user chose not to go on (closed a picker, declined a prompt): an outcome of its own,
// neither a result nor an error.
struct Cancelled {};

// The outcome of every fallible step: its value, or the Error that kept it from one. The
// compiler refuses a Result that is dropped unread.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// A step that gives nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace quorvel
