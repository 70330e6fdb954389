#pragma once
// The map behind LogEvent::extra: text keys to JSON values.
//
// Only code that reads or writes `extra` includes this (it pulls in
// Boost.JSON). The map keeps insertion order, so the written form of an
// event is stable; inserting an existing key replaces the value in place.

#include "types/log_event.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qf::types {

using ExtraMap = boost::json::object;

}  // namespace qf::types
