/*
 * Gives coroutine tests fatal checks: a failed one is recorded through ADD_FAILURE and ends only
 * the coroutine it stands in, so whoever awaits that coroutine carries on.
 */
#pragma once
// ASSERT_* returns from the function, which a coroutine cannot do; these
// report the failure and co_return instead.

#include <gtest/gtest.h>

// The do/while wrapper makes the macro one statement, so it also fits an if/else without braces.
#define CO_ASSERT_TRUE(cond)                              \
  do {                                                    \
    if (!(cond)) {                                        \
      ADD_FAILURE() << "Expected true: " #cond;           \
      co_return;                                          \
    }                                                     \
  } while (0)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

// Evaluates each operand once and reports their source text, not their values.
#define CO_ASSERT_EQ(a, b)                                                  \
  do {                                                                      \
    if (!((a) == (b))) {                                                    \
      ADD_FAILURE() << "Expected equality of " #a " and " #b;               \
      co_return;                                                            \
    }                                                                       \
  } while (0)
