/*
 * Carries the outcome of a call back to a caller, who has to test ok() before reading either side.
 * The general template keeps both possibilities in one variant, while the void form needs just an
 * Error and a flag.
 */
#pragma once

// A small result type: a value or an error with a text. libstdc++ 12's
// std::expected is not usable with clang 14, so we carry our own.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tovra {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

template <typename T> class [[nodiscard]] Result {
  public:
    // The alternative is picked by position, so ok() can rely on index 0 meaning a value.
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // With asserts compiled out, reading the wrong side throws std::bad_variant_access.
    T& value() & {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(m_state);
    }

  private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(m_failed);
        return m_error;
    }

  private:
    // Stays empty on success. m_failed alone decides, so an Error with an empty message is still a
    // failure.
    Error m_error;
    bool m_failed = false;
};

} // namespace tovra
