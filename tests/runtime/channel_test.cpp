#include "runtime/channel.hpp"
#include <gtest/gtest.h>
