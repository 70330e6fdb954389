// The operating-system helpers: error texts and the descriptor owner.

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace qf {
namespace {

TEST(OsError, TextsOfErrnoValues) {
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999");
  EXPECT_EQ(os_error(EACCES).message(), "Permission denied");
  EXPECT_EQ(os_error("could not open x", ENOENT).message(), "could not open x: No such file or directory");
  // The kind follows the errno value, so callers retry or report by kind.
  EXPECT_EQ(os_error("could not open x", ENOENT).kind(), ErrorKind::not_found);
  EXPECT_EQ(os_error(EMFILE).kind(), ErrorKind::unavailable);
  EXPECT_EQ(os_error(EEXIST).kind(), ErrorKind::conflict);
  EXPECT_EQ(os_error(EACCES).kind(), ErrorKind::internal);
}

// A pipe whose write end is owned by the test subject: the read end sees
// end of file once every write end is closed.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { ::close(read_end); }
  // True when no write end is open any more.
  bool writer_closed() const {
    const int flags = ::fcntl(read_end, F_GETFL);
    ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
    char c;
    const ssize_t n = ::read(read_end, &c, 1);
    ::fcntl(read_end, F_SETFL, flags);
    return n == 0;
  }
};

TEST(UniqueFd, ClosesExactlyOnceWhereverOwnershipGoes) {
  {
    Pipe p;
    { const UniqueFd fd(p.write_end); }
    EXPECT_TRUE(p.writer_closed());
  }
  {
    Pipe p;
    UniqueFd a(p.write_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p.write_end);
    a = std::move(b);  // ownership back; nothing closed on the way
    EXPECT_FALSE(p.writer_closed());
    a.reset();
    EXPECT_TRUE(p.writer_closed());
    EXPECT_EQ(a.get(), -1);
  }
  {
    Pipe p;
    int raw;
    {
      UniqueFd fd(p.write_end);
      raw = fd.release();
      EXPECT_FALSE(fd);
    }
    EXPECT_FALSE(p.writer_closed());
    ::close(raw);
  }
  {
    Pipe p;
    UniqueFd fd(p.write_end);
    EXPECT_TRUE(fd.close().ok());
    EXPECT_FALSE(fd);
    EXPECT_TRUE(p.writer_closed());
    EXPECT_TRUE(fd.close().ok());  // nothing owned any more
  }
}

TEST(UniqueFd, CloseReportsTheSystemsError) {
  Pipe p;
  UniqueFd fd(p.write_end);
  ASSERT_EQ(::close(p.write_end), 0);  // closed behind the owner's back
  const auto r = fd.close();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Bad file descriptor");
}

}  // namespace
}  // namespace qf
