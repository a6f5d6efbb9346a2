/*
 * Runs real programs, mostly /bin/sh scripts, and checks what the child received and how its end
 * is reported. Scripts leave their findings in files of a temporary directory, which the parent
 * reads after the child has been waited for. Some tests alter process-wide state such as signal
 * actions, the signal mask or the umask, and put it back after the run.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

// The first "sh" is argv[0]; the script travels as one argument after "-c".
ChildStatus shell(const std::string& script) {
  return runChild("/bin/sh", {"sh", "-c", script});
}

TEST(RunChild, ReportsExitCodeSignalAndExecFailure) {
  ChildStatus ok = shell("exit 0");
  EXPECT_TRUE(ok.succeeded());
  ChildStatus three = shell("exit 3");
  EXPECT_TRUE(three.started);
  EXPECT_EQ(3, three.exitCode);
  EXPECT_FALSE(three.succeeded());
  // $$ is the shell's own process id, so the shell itself dies of the signal and exitCode keeps
  // its initial -1.
  ChildStatus killed = shell("kill -TERM $$");
  EXPECT_EQ(SIGTERM, killed.signal);
  EXPECT_FALSE(killed.succeeded());
  // Here fork succeeds and exec fails; the error number reaches the parent through the report
  // pipe.
  ChildStatus missing = runChild("/nonexistent/unzip", {"unzip"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(ENOENT, missing.errorNumber);
}

TEST(RunChild, PassesArgumentsWithoutInterpretingThem) {
  TempDir dir;
  const std::string odd = "a b;$(touch " + dir.file("pwned") + ")*'\"";
  // After the script, sh takes the next argument as $0, here the output file, and the rest as
  // "$@". printf repeats its format for each argument, so odd and the empty string give odd, "|",
  // and another "|".
  ChildStatus status = runChild(
      "/bin/sh",
      {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", dir.file("out"), odd, ""});
  ASSERT_TRUE(status.succeeded());
  EXPECT_EQ(odd + "||", dir.read("out"));
  // The file would exist if a shell had expanded the $(touch ...) inside the argument.
  EXPECT_FALSE(dir.exists("pwned"));
}

TEST(RunChild, ChildGetsDefaultSignalsAndNoInput) {
  TempDir dir;
  // The parent ignores and blocks signals that the child must not inherit.
  struct sigaction ignore = {}, oldTerm = {}, oldPipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  // grep inherits its signal state from the shell, so its own /proc entry shows what the shell was
  // started with. cat returns at once because standard input is /dev/null.
  ChildStatus status = shell("grep -E '^Sig(Ign|Blk)' /proc/self/status > " +
                             dir.file("sig") + "; cat > " + dir.file("in"));
  // The parent's state is restored ahead of the assertions, since a failing ASSERT leaves the test
  // at once.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(status.succeeded());
  EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
            dir.read("sig"));
  EXPECT_EQ("", dir.read("in"));
}

TEST(StartChild, FeedsAPipeAndLeadsAGroupOfItsOwn) {
  TempDir dir;
  int fds[2];
  // Without O_CLOEXEC the child would keep a writing end open, and its cat would wait for an end
  // of input that never comes.
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  // Field 5 of /proc/PID/stat is the process group; splitting at blanks works because the command
  // name "sh" has none.
  const std::string script = "cat > " + dir.file("in") + "; echo $$ $(cut " +
                             "-d' ' -f5 /proc/$$/stat) > " + dir.file("group");
  const pid_t pid =
      startChild("/bin/sh", {"sh", "-c", script}, ChildSetup{fds[0], true});
  ::close(fds[0]);
  ASSERT_GT(pid, 0);
  // Five bytes fit in the pipe's buffer, so this does not wait for cat to read.
  ASSERT_EQ(5, ::write(fds[1], "bytes", 5));
  ::close(fds[1]);  // the child's copy of the writing end closed at exec
  const ChildStatus status = waitForChild(pid);
  ASSERT_TRUE(status.succeeded());
  EXPECT_EQ(0, status.shellStatus());
  EXPECT_EQ("bytes", dir.read("in"));
  std::istringstream group(dir.read("group"));
  pid_t child = 0, leader = 0;
  group >> child >> leader;
  // The group equals the child's own id, which makes it the leader.
  EXPECT_EQ(pid, child);
  EXPECT_EQ(pid, leader);
  // A program that cannot be run is reported at once, its child reaped.
  errno = 0;
  EXPECT_EQ(-1, startChild("/nonexistent/x", {"x"}, ChildSetup{}));
  EXPECT_EQ(ENOENT, errno);
}

TEST(RunChild, SetsTheFileCreationMaskWhenAsked) {
  TempDir dir;
  // A known mask makes the "0022" expected below independent of the environment.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(runChild("/bin/sh", {"sh", "-c", "umask > " + dir.file("kept")})
                  .succeeded());
  ASSERT_TRUE(runChild("/bin/sh", {"sh", "-c", ": > " + dir.file("private")},
                       ChildSetup{.fileCreationMask = 077})
                  .succeeded());
  ::umask(old);
  EXPECT_EQ("0022\n", dir.read("kept"));
  struct stat info;
  ASSERT_EQ(0, ::stat(dir.file("private").c_str(), &info));
  // The shell creates files with 0666; taking away 077 leaves 0600.
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(RunChildForOutput, CollectsStandardOutputInTheGivenDirectory) {
  TempDir dir;
  std::string output;
  // Starts as true so that the check below proves the call resets it.
  bool isCut = true;
  ChildSetup setup;
  setup.workingDirectory = dir.path();
  ASSERT_TRUE(runChildForOutput("/bin/sh", {"sh", "-c", "pwd; echo two"}, setup,
                                1000, &output, &isCut)
                  .succeeded());
  EXPECT_EQ(dir.path() + "\ntwo\n", output);
  EXPECT_FALSE(isCut);
  // Beyond the bound the output is read and dropped: the child ends.
  ASSERT_TRUE(runChildForOutput("/bin/sh", {"sh", "-c", "seq 1 100000"},
                                ChildSetup{}, 6, &output, &isCut)
                  .succeeded());
  // The bound of 6 bytes is exactly three digits with their newlines; later chunks find no room
  // and add nothing.
  EXPECT_EQ("1\n2\n3\n", output);
  EXPECT_TRUE(isCut);
  // A directory that cannot be entered is the start's failure.
  setup.workingDirectory = dir.file("missing");
  const ChildStatus missing =
      runChildForOutput("/bin/sh", {"sh", "-c", "pwd"}, setup, 100, &output);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(ENOENT, missing.errorNumber);
  // The text of the previous run is gone because the output is cleared before the child is
  // started.
  EXPECT_EQ("", output);
}

TEST(ChildStatus, ShellStatusIsTheExitCodeOr128PlusTheSignal) {
  EXPECT_EQ(3, runChild("/bin/sh", {"sh", "-c", "exit 3"}).shellStatus());
  EXPECT_EQ(128 + SIGKILL,
            runChild("/bin/sh", {"sh", "-c", "kill -KILL $$"}).shellStatus());
  EXPECT_EQ(127, runChild("/nonexistent/x", {"x"}).shellStatus());
}

TEST(FindInPath, SearchesLikeAShell) {
  TempDir dir;
  dir.write("tool", "#!/bin/sh\n");
  ::chmod(dir.file("tool").c_str(), 0700);
  dir.write("plain", "");  // not executable
  ::mkdir(dir.file("sub").c_str(), 0700);
  // The missing first directory makes the search go on to the second entry.
  const std::string path = "/nonexistent:" + dir.path();
  EXPECT_EQ(dir.file("tool"), findInPath("tool", path.c_str()));
  EXPECT_EQ(std::nullopt, findInPath("plain", path.c_str()));
  // With mode 0700 a directory passes the X_OK check, so only the regular-file test turns it down.
  EXPECT_EQ(std::nullopt, findInPath("sub", path.c_str()));
  EXPECT_EQ(std::nullopt, findInPath("tool", "/nonexistent"));
  // A name with a slash skips the list, so the useless directory does not matter.
  EXPECT_EQ(dir.file("tool"), findInPath(dir.file("tool"), "/nonexistent"));
  EXPECT_TRUE(findInPath("sh", nullptr));  // the default PATH
}

}  // namespace
