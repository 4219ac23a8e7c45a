// Child processes for the front-end tests: run a program to its end with
// a time limit, or keep a demo server running in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx::test {

struct ProcessResult {
  int ExitCode = -1;      // -1 when killed (time limit or signal)
  bool TimedOut = false;  // killed after `limitMs`
  std::string Out;
  std::string Err;
  double Milliseconds = 0;
};

// Runs `argv` (argv[0] is the program's path) with `env` added to this
// process's environment ("NAME=value", replacing a variable of the same
// name; the proxy variables of this process are not passed on), stdin from
// /dev/null. Kills it after `limitMs`.
ProcessResult RunProcess(const std::vector<std::string>& argv, int limitMs = 30000,
                         const std::vector<std::string>& env = {});

// qxtest-server started with `args` and --port 0 (and `env` added to the
// environment); the constructor waits for its "listening on
// 127.0.0.1:PORT" line. The destructor kills it.
class DemoServer {
 public:
  explicit DemoServer(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});
  ~DemoServer();
  // Sends `signal` (none when 0) and waits up to `limitMs` for the server to
  // end; its exit code, the rest of its output and all of its stderr.
  ProcessResult Stop(int signal, int limitMs = 10000);
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int outFd_ = -1;  // kept open so that the server never writes into a closed pipe
  int errFd_ = -1;
};

// A loopback port nothing listens on.
int UnusedPort();

// Where the programs under test were built (set by tests/app/CMakeLists.txt).
std::string CliPath();
std::string ServerPath();

}  // namespace qx::test
