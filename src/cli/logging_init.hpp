#pragma once
// Process-wide logging: the level filter, the console and the rolling log
// files, each file behind its own bounded writer thread.

#include "config/logging.hpp"
#include "runtime/error.hpp"

#include <chrono>

namespace qf::cli {

// Installs the log writers for the rest of the process: a console writer
// (unless `service`), the main file and, when configured, the error-only
// file. Fails with the I/O error when the directory cannot be made or a file
// cannot be opened; nothing is installed then. A second call fails. A file
// that cannot be opened because the disk is full (or over quota, or no
// descriptor is free) is left out instead, with a warning on standard
// error; a service without its main file logs to standard error.
Result<void> init_logging(const config::LogConfig& logging, bool service);

// Writes out every queued line and ends the writer threads; call it on every
// way out of the process, after whatever still logs (the resource monitor)
// has stopped. Waits at most `deadline` for a writer stuck on its output
// (a stopped terminal, a hung disk) and abandons it then. Later lines go to
// standard error. Safe to call more than once, and without init_logging.
void shutdown_logging(std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace qf::cli
