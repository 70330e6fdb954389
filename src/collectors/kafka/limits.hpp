#pragma once
// Bounds of the Kafka collector. Generous defaults; tests shrink them.

#include <chrono>
#include <cstddef>

namespace qf::collectors::kafka {

struct KafkaLimits {
  // Messages taken from the client at once; each batch is placed, its
  // offsets stored and (auto commit off) committed before the next.
  std::size_t batch_max = 1000;
  // The longest the loop goes without polling its client, also while it
  // waits for room: polling is what keeps the member in its group.
  std::chrono::milliseconds poll_wait{200};
  // Repeated consumer errors, tombstones and undecodable payloads are
  // logged at most this often per kind, with a count of the rest.
  std::chrono::milliseconds report_interval{10000};
  // How long stop lets a consume task place what it holds.
  std::chrono::milliseconds stop_deadline{10000};
  // How long stop waits for the last commit and the group leave.
  std::chrono::milliseconds close_deadline{10000};
};

}  // namespace qf::collectors::kafka
