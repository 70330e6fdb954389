#include "runtime/log.hpp"
#include <gtest/gtest.h>
