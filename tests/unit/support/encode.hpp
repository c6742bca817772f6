#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace kelposmgr::testing {

// A record's JSON text; a failed encoding fails the test and gives "".
template <class T>
std::string Encode(const T& value) {
    auto text = json::Marshal(value);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

}  // namespace kelposmgr::testing
