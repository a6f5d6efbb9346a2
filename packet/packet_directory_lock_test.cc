/*
 * Tests the directory lock with real locks taken inside one process, and the search for the holder
 * with a made-up lock list. The lock tests rely on object lifetime, since destroying a lock object
 * is what releases the directory.
 */
#include "packet/packet_directory_lock.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/program.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PacketDirectoryLock, OneHolderAtATimeAndTheOtherLearnsWho) {
  setProgramName("/usr/bin/kelpie");
  TempDir dir;
  char resolved[4096];
  // The message shows the resolved path, which differs from dir.path() if the temporary directory
  // lies behind a link.
  ASSERT_NE(nullptr, ::realpath(dir.path().c_str(), resolved));
  PacketDirectoryLock first;
  ASSERT_TRUE(first.lock(dir.path()));
  {
    // flock locks belong to the open directory, so a second lock of this
    // same process conflicts as another process's would.
    PacketDirectoryLock second;
    EXPECT_FALSE(second.lock(dir.path()));
    EXPECT_EQ(::getpid(), second.holder());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    // getline() drops the line feed that ends the name, as inUseMessage() does.
    std::getline(comm, name);
    EXPECT_EQ(
        formatString("kelpie: the packet in %s is in use by process %ld "
                     "(%s)\n",
                     resolved, static_cast<long>(::getpid()), name.c_str()),
        second.inUseMessage());
  }
  // Nothing was created for the lock.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PacketDirectoryLock, IsFreeAgainWhenTheHolderIsGone) {
  TempDir dir;
  {
    PacketDirectoryLock first;
    ASSERT_TRUE(first.lock(dir.path()));
  }
  PacketDirectoryLock again;
  EXPECT_TRUE(again.lock(dir.path()));
}

TEST(PacketDirectoryLock, UnknownHolderIsAnotherProcess) {
  setProgramName("gleaner");
  TempDir dir;
  PacketDirectoryLock lock;
  EXPECT_TRUE(lock.lock(dir.path() + "/missing"));  // unguarded, no refusal
  // No refusal took place, so holder() stays 0 and the message falls back to its general form,
  // with the unresolvable path as given.
  EXPECT_EQ(0, lock.holder());
  EXPECT_EQ("gleaner: the packet in " + dir.path() +
                "/missing is in use by another process\n",
            lock.inUseMessage());
}

TEST(FindFlockHolder, ReadsTheHolderLineOfTheFile) {
  // The list has device numbers in hexadecimal: minor 0x2d is 45 and appears as "2d".
  const dev_t device = makedev(0x08, 0x2d);
  const char* locks =
      "1: POSIX  ADVISORY  WRITE 100 08:2d:77 0 EOF\n"      // not a flock
      "2: FLOCK  ADVISORY  WRITE 200 08:2e:77 0 EOF\n"      // another device
      "3: FLOCK  ADVISORY  WRITE 300 08:2d:76 0 EOF\n"      // another file
      "4: FLOCK  ADVISORY  WRITE 4711 08:2d:77 0 EOF\n"     // the holder
      "4: -> FLOCK  ADVISORY  WRITE 999 08:2d:77 0 EOF\n";  // a waiter
  EXPECT_EQ(4711, findFlockHolder(locks, device, 77));
  EXPECT_EQ(0, findFlockHolder(locks, device, 78));
  EXPECT_EQ(0, findFlockHolder("", device, 77));
  // "garbage" has too few words; the second line has the six needed, but its fifth, "z", is no
  // process id.
  EXPECT_EQ(0, findFlockHolder("garbage\n4: FLOCK x y z q\n", device, 77));
}

}  // namespace
