#pragma once
// Functions that can fail return an error value beside their results; nothing
// is thrown across these interfaces. An absent MaybeError means success.

#include <optional>
#include <string>

struct Error {
  std::string text;
};

using MaybeError = std::optional<Error>;

inline MaybeError makeError(std::string text) { return Error{std::move(text)}; }
