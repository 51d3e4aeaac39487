// The error types shared by every module. Each carries its message; what() gives the message alone,
// which is what the top-level report prints after "Error: ".
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

// Takes a message a run of bytes at a time.
using MessagePut = std::function<void(const char*, std::size_t)>;

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // The message, made whole.
    virtual std::string message() const { return message_; }
    // Hands the message to put in order, in runs: the top level writes it so, and a message that
    // holds a long name from the file is never made whole.
    virtual void writeMessage(const MessagePut& put) const {
        put(message_.data(), message_.size());
    }

private:
    std::string message_;
};

// The program error: the system's own checks and the readers' complaints about the file's contents.
// The address report is the one place below the top level that catches it.
class Error : public Exception {
public:
    using Exception::Exception;
};

class OutOfMemoryException : public Exception {
public:
    OutOfMemoryException() : Exception("Out of memory") {}
};

// Standard output did not take a whole write; the message is the C library's text for errno.
class StdioException : public Exception {
public:
    using Exception::Exception;
};

// Raises Error when the condition holds. The message is a callable, so that it is built only then
// (building it may raise an error of its own, which then wins).
template <class Message>
requires std::is_invocable_v<Message>
void failif(bool condition, Message&& message) {
    if (condition) throw Error(std::string(std::forward<Message>(message)()));
}

inline void failif(bool condition, const char* message) {
    if (condition) throw Error(message);
}
