/*
 * Checks how raw text from Linux's /proc turns into CPU, memory and disk usage figures. Fixed text
 * goes through the parsers, which give back counters or nothing at all when the input is unusable,
 * and separate functions turn such counters into percentages. Mount entries pass through a further
 * filter that picks the local disks whose space counts. The last test reads the real host and
 * checks only relations that hold on any machine.
 */
#include "orchestrator/resource_sampler.hpp"

#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qo = qf::orchestrator;

namespace {

TEST(ProcStat, BusyIsEverythingButIdleAndIowait) {
  // Total is 100 + 5 + 50 + 800 + 45 = 1000, and busy leaves out idle 800 and iowait 45, which
  // gives 155. The cpu0 line must not be added, as the first line already sums the cores.
  auto t = qo::parse_proc_stat(
      "cpu  100 5 50 800 45 0 0 0 0 0\n"
      "cpu0 50 2 25 400 20 0 0 0 0 0\n"
      "intr 12345\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->busy, 155u);
  // Old kernels have four columns only.
  auto old = qo::parse_proc_stat("cpu 10 0 10 80\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->total, 100u);
  EXPECT_EQ(old->busy, 20u);
  // No text, no summed line, a column that is not a number, and too few columns: each gives no
  // result rather than zeros.
  for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2 x 4\n", "cpu 1 2\n"}) EXPECT_FALSE(qo::parse_proc_stat(bad)) << bad;
}

TEST(ProcStat, CpuPercentBetweenTwoReadings) {
  struct Case {
    qo::CpuTimes before, after;
    double percent;
  };
  // The first case is 50 busy out of 100 elapsed, so 50%. The counters are unsigned, so a step
  // backwards has to be caught before subtracting, or it would wrap to a huge difference.
  for (auto c : {Case{{100, 1000}, {150, 1100}, 50.0}, Case{{0, 0}, {100, 100}, 100.0},
                 Case{{100, 1000}, {100, 1000}, 0.0},   // no time passed
                 Case{{500, 1000}, {10, 100}, 0.0},     // counters went back
                 Case{{500, 1000}, {400, 2000}, 0.0}})  // busy went back
    EXPECT_DOUBLE_EQ(qo::cpu_percent(c.before, c.after), c.percent) << c.after.busy << "/" << c.after.total;
}

TEST(ProcMeminfo, AvailableOrItsOlderEstimate) {
  auto m = qo::parse_meminfo("MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   4000 kB\nCached: 9 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000u * 1024);
  EXPECT_EQ(m->available, 4000u * 1024);
  // Used is total minus available: 12000 of 16000 kB.
  EXPECT_DOUBLE_EQ(qo::memory_percent(*m), 75.0);
  auto old = qo::parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old);
  // Without MemAvailable the estimate is free + buffers + cached: 100 + 50 + 250 = 400 kB.
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_FALSE(qo::parse_meminfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(qo::parse_meminfo("MemTotal: 1000 kB\n"));
  EXPECT_TRUE(std::isnan(qo::memory_percent({0, 0})));  // counts as below every threshold
}

TEST(DiskUsage, SummedOverDisksWithSpace) {
  struct Case {
    const char* name;
    std::vector<qo::DiskSpace> disks;
    double percent;
  };
  // Space is summed before dividing: "summed" has 500 + 2500 used of 4000, so 75%, where averaging
  // the two disks would give about 67%. Available space above the total is cut to the total, so
  // that disk counts as 0 used of 100.
  for (const auto& c : {Case{"one", {{1000, 250}}, 75.0},
                        Case{"summed", {{1000, 500}, {3000, 500}}, 75.0},
                        Case{"zero_total_skipped", {{0, 0}, {100, 50}}, 50.0},
                        Case{"available_above_total", {{100, 200}, {100, 0}}, 50.0},
                        Case{"all_zero", {{0, 0}}, 0.0}})
    EXPECT_DOUBLE_EQ(qo::disk_usage_percent(c.disks), c.percent) << c.name;
  qf::runtime::testing::LogCapture capture;
  EXPECT_EQ(qo::disk_usage_percent({}), 0.0);
  EXPECT_TRUE(capture.contains("No disks found for monitoring"));
}

TEST(Mountinfo, LocalBlockDevicesOnlyEachOnce) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "28 27 254:0 /srv /mnt/bind rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "29 27 8:17 / /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
      "30 27 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
      "31 27 0:51 / /mnt/sshfs rw - fuse.sshfs user@host: rw\n"
      "32 27 8:33 / /mnt/ntfs rw - fuseblk /dev/sdc1 rw\n"
      "33 27 0:52 / /var/lib/docker rw - overlay overlay rw\n"
      "garbage line\n"
      "34 27 x:y / /bad rw - ext4 /dev/sdd rw\n";
  auto mounts = qo::parse_mountinfo(text);
  // Ten lines give eight entries: the garbage line and the one with device number x:y are dropped
  // without failing the rest.
  ASSERT_EQ(mounts.size(), 8u);
  // The kernel writes a space in a mount point as the octal escape \040, which the parser turns
  // back.
  EXPECT_EQ(mounts[3].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[3].major, 8u);
  EXPECT_EQ(mounts[3].minor, 17u);
  EXPECT_EQ(mounts[3].fs_type, "xfs");
  EXPECT_EQ(mounts[3].source, "/dev/sdb1");

  std::vector<std::string> asked;
  // Takes the place of a look at the real device and notes each source it is asked about, so the
  // test can also tell which mounts were ruled out beforehand.
  auto is_block = [&](const std::string& source) {
    asked.push_back(source);
    return source.rfind("/dev/", 0) == 0;
  };
  auto local = qo::local_disk_mounts(mounts, is_block);
  // The bind mount at /mnt/bind has the same device number, 254:0, as the root, so counting it
  // would add that disk's space twice.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].mount_point, "/");
  EXPECT_EQ(local[1].mount_point, "/mnt/my disk");
  // FUSE mounts are not even looked at.
  for (const auto& s : asked) EXPECT_EQ(s.find("user@host"), std::string::npos);
  // fuseblk has a real device as its source, so it would pass the check above; it has to be ruled
  // out by its type.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/dev/sdc1"), 0);
}

TEST(SystemSampler, ReadsThisHost) {
  auto sampler = qo::system_sampler();
  auto a = sampler->cpu_times();
  EXPECT_GT(a.total, 0u);
  EXPECT_LE(a.busy, a.total);
  auto m = sampler->memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.available, m.total);
  for (const auto& d : sampler->disks()) {
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.available, d.total);
  }
}

}  // namespace
