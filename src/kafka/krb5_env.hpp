#pragma once
// The krb5.conf of the process. kinit gets its file on its command line,
// but the Kafka client's in-process GSSAPI library reads KRB5_CONFIG from
// the process environment, and there is one environment: every Kafka client
// that logs in with Kerberos shares one file. A client claims it before it is
// created and holds the claim while it lives; a claim naming another file
// while one is held is refused.

#include "runtime/error.hpp"

#include <string>

namespace qf::kafka {

class Krb5ConfigLease {
 public:
  Krb5ConfigLease() = default;
  Krb5ConfigLease(Krb5ConfigLease&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Krb5ConfigLease& operator=(Krb5ConfigLease&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  Krb5ConfigLease(const Krb5ConfigLease&) = delete;
  Krb5ConfigLease& operator=(const Krb5ConfigLease&) = delete;
  ~Krb5ConfigLease() { release(); }

  bool held() const { return held_; }
  // Once the last claim goes, KRB5_CONFIG is restored to what the process
  // started with.
  void release();

 private:
  friend Result<Krb5ConfigLease> claim_krb5_config(const std::string& path);
  bool held_ = false;
};

// Sets KRB5_CONFIG to `path` (the first claim) or checks that it already
// names `path`; fails (conflict) while another file is claimed.
Result<Krb5ConfigLease> claim_krb5_config(const std::string& path);

}  // namespace qf::kafka
