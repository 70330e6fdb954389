#pragma once
// The broker's sessions as a fuzz target part (broker_session.cpp).

#include <string_view>

// The input as a script of what two clients send and do.
void fuzz_broker_session(std::string_view data);
