#pragma once

// For a test that goes on after a failed step, so that one broken page
// reports every expectation it breaks rather than stopping at the first.

#include "common/result.h"

#include <gtest/gtest.h>

#include <utility>

namespace tovra::test {

// The value of `result`; on an error, the error is reported to the running
// test as a failure and a default value stands in for the value.
template <typename T> T value_or_failure(Result<T> result) {
    EXPECT_TRUE(result.ok()) << result.error().message;
    return result.ok() ? std::move(result).value() : T();
}

} // namespace tovra::test
