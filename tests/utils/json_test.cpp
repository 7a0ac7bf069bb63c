#include "utils/json.hpp"

#include <gtest/gtest.h>

TEST(JsonWriter, Placeholder) { EXPECT_EQ(utils::WriteJson(utils::Json(1)), "1"); }
