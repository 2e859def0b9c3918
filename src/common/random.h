#pragma once

#include <cstddef>
#include <string>

namespace tovra {

// `count` bytes from the system's entropy source as 2 * count lower-case hex
// digits. Stops the process with "no system randomness" when the source
// fails.
std::string random_hex(size_t count);

} // namespace tovra
