/*
 * Registers one test that succeeds unconditionally and exercises no application code.
 */
#include <gtest/gtest.h>

TEST(Api, Placeholder) { SUCCEED(); }
