#pragma once
// A Status in a test's assertion: ASSERT_TRUE(IsOk(conn.Open(...))) fails with the status's
// message.
#include <gtest/gtest.h>

#include "core/Status.h"

namespace quendel::test {

inline ::testing::AssertionResult IsOk(const Status& status) {
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.message();
}

}  // namespace quendel::test
