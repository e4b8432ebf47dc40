// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace engine {

// What kind of step failed, so that a caller can react without reading the message.
enum class ErrorKind {
    Other,
    // A file could not be opened, or is not something that can be opened (a folder, a FIFO).
    Open,
    // Reading a file failed, or it changed while it was read.
    Read,
    // Writing, replacing or creating a file failed, or the destination may not be written.
    Write,
    // Removing a file failed.
    Delete,
    // The file is not one this program converts (not 8-bit mono PCM WAV, header not readable).
    Format,
    // The result would be larger than the formats allow (a sample count past 2^31 - 1).
    TooLarge,
    // Not enough memory for a buffer.
    Memory,
    // The request itself is wrong: a bad option, a missing value, nothing loaded.
    Usage,
    // The work was stopped at the user's request before it was done; nothing was written.
    Cancelled,
};

// A failure, told in one line a person can read: what failed, on what, and why. When the failure
// concerns a file, `path` is that file as the caller named it and `message` names it too; an
// empty `path` means the message names no file.
struct Error
{
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    std::string path = {};
};

// A path in double quotes, as messages show file names: quoted("a.wav") is "\"a.wav\"".
inline std::string quoted(const std::string &path)
{
    return "\"" + path + "\"";
}

// The Error for a failed system call: `cannot <what> "<path>": <strerror(errorNumber)>`, of the
// given kind and concerning `path`.
inline Error systemError(
    ErrorKind kind, const std::string &what, const std::string &path, int errorNumber)
{
    return Error { "cannot " + what + " " + quoted(path) + ": " + std::strerror(errorNumber), kind,
        path };
}

// The value of an operation that can fail, or the Error that stopped it.
template <typename T> class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_state(std::move(value))
    {
    }
    Result(Error error)
        : m_state(std::move(error))
    {
    }

    bool isOk() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return isOk(); }

    T &value() { return std::get<T>(m_state); }
    const T &value() const { return std::get<T>(m_state); }
    const Error &error() const { return std::get<Error>(m_state); }

private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
        , m_ok(false)
    {
    }

    bool isOk() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const Error &error() const { return m_error; }

private:
    Error m_error;
    bool m_ok = true;
};

} // namespace engine
