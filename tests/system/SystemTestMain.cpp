// SPDX-License-Identifier: GPL-3.0-or-later
// The in-process fault tests run in one QApplication on Qt's offscreen platform, as the window's own
// tests do, but in a mount namespace of their own: the process starts itself again under
// `unshare --mount` (as root) or `unshare --map-root-user --mount` (as a normal user, where user
// namespaces allow it), so that the small file systems the tests mount stay private to them.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/system/SystemTestSupport.h"

namespace hibarune::test {

namespace {
std::string mountsUnavailable;
}

const std::string& PrivateMountsUnavailable() { return mountsUnavailable; }

}  // namespace hibarune::test

namespace {

constexpr const char* NamespaceMark = "HIBARUNE_SYSTEM_TEST_NAMESPACE";

std::vector<std::string> UnshareCommand() {
  if (::geteuid() == 0) return {"unshare", "--mount", "--propagation", "private"};
  return {"unshare", "--map-root-user", "--mount", "--propagation", "private"};
}

// Runs `unshare ... true`: a namespace that cannot be had is found before the tests depend on it.
bool UnshareWorks(std::string& why) {
  std::vector<std::string> command = UnshareCommand();
  command.push_back("true");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  why = "`" + command[0] + " " + command[1] + " ... true` failed (exit status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* mark = std::getenv(NamespaceMark);
  if (mark == nullptr) {
    std::string why;
    if (UnshareWorks(why)) {
      ::setenv(NamespaceMark, "private", 1);
      std::vector<std::string> command = UnshareCommand();
      command.push_back("--");
      // Resolved here: under unshare, /proc/self/exe would name unshare itself.
      char self[PATH_MAX] = {};
      if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::abort();
      command.push_back(self);
      for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
      std::vector<char*> args;
      for (std::string& word : command) args.push_back(word.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      why = "cannot run unshare";
    }
    hibarune::test::mountsUnavailable = why;
  } else if (std::string(mark) != "private") {
    hibarune::test::mountsUnavailable = "not in a private mount namespace";
  }

  return hibarune::test::RunWindowTests(argc, argv);
}
