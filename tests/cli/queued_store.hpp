#pragma once
// What binary tests read of a running agent's delivery queue, and a plain
// syslog TCP sender.

#include "support/loopback_dial.hpp"

#include <lmdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qf::cli::testing {

// Messages in the delivery queue of the agent's store, read beside the
// running agent (LMDB readers do not stop its writer); 0 before it exists.
inline size_t queued_messages(const std::filesystem::path& store) {
  if (!std::filesystem::exists(store / "data.mdb")) return 0;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return 0;
  size_t n = 0;
  mdb_env_set_maxdbs(env, 64);
  if (mdb_env_open(env, store.c_str(), MDB_RDONLY, 0600) == 0) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
      MDB_dbi dbi = 0;
      MDB_stat st{};
      if (mdb_dbi_open(txn, "messages", 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0) n = st.ms_entries;
      mdb_txn_abort(txn);
    }
  }
  mdb_env_close(env);
  return n;
}

// One TCP connection to the agent's syslog listener.
class LineSender {
 public:
  explicit LineSender(uint16_t port) {
    fd_ = qf::testing_support::dial_loopback(port);
    ok_ = fd_ >= 0;
  }
  ~LineSender() { ::close(fd_); }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  bool ok() const { return ok_; }
  bool send(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace qf::cli::testing
