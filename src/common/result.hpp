#pragma once
// Errors are values: every fallible operation returns a value or a human-readable message
// built as "what failed: lower error".
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Shorthand for an error value: `return fail("Failed to open file: {}", why);`
template <class... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
