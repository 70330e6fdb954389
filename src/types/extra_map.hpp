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

// Appends `v` as compact JSON the way LogEvent::serialize writes an extra
// value: shortest float texts ("2.0"), invalid UTF-8 as U+FFFD, NaN and
// infinities as null.
void append_json(std::string& out, const boost::json::value& v);

}  // namespace qf::types
