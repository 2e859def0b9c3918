#pragma once

// Whole-file reads and writes for the push channel's small files.

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovra::push {

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// What writing does to the mode of a file that is already there.
enum class ExistingMode { Keep, Replace };

// Creates the file with `mode` (less the umask) or truncates it, then writes
// `bytes`. The error is the system's text.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode, ExistingMode existing = ExistingMode::Keep);

// The system's text for an errno value.
std::string system_error_text(int error);

} // namespace tovra::push
