// Error and Result: failures travel as values, never as exceptions.
//
// An Error carries the text a user reads. A layer that passes a failure on
// puts its step in front with Wrap, so the text that reaches the browser
// reads from the outside in: "open port: Serial port busy".
//
// An Error may also carry a kind, an identity that survives wrapping. It
// lets a caller recognise a distinguished failure (the help sentinel, the
// end of input) without comparing texts.
#ifndef BRANTEL_BASE_ERROR_H_
#define BRANTEL_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brantel {

class Error {
 public:
  // Identities that callers test for with Is().
  enum class Kind {
    kPlain,
    kHelpRequested,  // an option printed its output; exit 1, log nothing
    kEndOfInput,     // the input ended cleanly before a frame
    kTimeout,        // a read deadline passed before any data came
    kInterrupted,    // the user interrupted the run; nothing more is sent
    kUsage,          // the command line was wrong; exit 2
  };

  explicit Error(std::string message, Kind kind = Kind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  // Returns "step: <message>", keeping the kind.
  Error Wrap(std::string_view step) const {
    std::string text(step);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_);
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }

 private:
  std::string message_;
  Kind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields no value.
using Status = std::expected<void, Error>;

inline Status OkStatus() { return {}; }

// Shorthand for returning a failure: `return Fail("unexpected EOF");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The help sentinel: an option has printed its output and the process ends
// with exit code 1 and nothing further. Its text is never shown.
inline Error HelpRequested() {
  return Error("help requested", Error::Kind::kHelpRequested);
}

}  // namespace brantel

#endif  // BRANTEL_BASE_ERROR_H_
