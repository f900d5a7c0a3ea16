#pragma once
// Reader errors: a message and, for errors met while the text itself was read,
// the line (from 1) and column (bytes into that line) where the reader stood.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::json {

struct Error {
  std::string message;
  uint32_t line = 0;  // 0: the error carries no position
  uint32_t column = 0;

  bool has_position() const { return line != 0; }
  // The display form: the message alone, or "{} at line {} column {}".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The reader's syntax and limit texts, exactly as they reach the callers.
namespace text {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Followed by the limit and " bytes".
inline constexpr std::string_view kValuesOverLimit = "values of the JSON text take more than ";
}  // namespace text

}  // namespace orvel::json
