/*
 * Runs the programs under test as child processes. Spawn forks and execs with stdout and stderr on
 * pipes and an environment copied from this process, minus the proxy variables and any name the
 * caller sets. Collect drains both pipes with poll until both reach end of file or the deadline
 * passes, then reaps the child. RunProcess pairs the two for a run to completion. DemoServer
 * spawns the server, reads its first line for the port and keeps the pipes open until Stop
 * collects the rest or the destructor terminates it.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The process's own environment, walked by Spawn to build the child's.
extern char** environ;

namespace qx::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into `strings`, so those strings must outlive the result and must not be
// resized. The trailing null ends the array, as execve requires.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// fork + exec with stdout and stderr on pipes; returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& outFd,
            int& errFd) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the descriptors made by dup2 in the
  // child do not inherit the flag, so only 0, 1 and 2 reach it.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A copy, because CStrings needs mutable strings.
  std::vector<std::string> args = argv;
  // The given variables replace those of this process with the same name
  // (getenv would find the first of two). Proxy settings of the machine the
  // tests run on are not passed on: a test names those it wants.
  auto named = [&env](const std::string& entry) {
    // The name is everything before the first '='; an entry with no '=' is its own name.
    const std::string name = entry.substr(0, entry.find('='));
    for (const char* proxyVariable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                      "no_proxy", "NO_PROXY", "QXTEST_PROXY_USER"})
      if (name == proxyVariable) return true;
    for (const std::string& e : env)
      if (e.substr(0, e.find('=')) == name) return true;
    return false;
  };
  std::vector<std::string> environment;
  // Dropping every named entry before appending `env` leaves one entry for each name given, so the
  // child cannot find the parent's value first.
  for (char** e = environ; *e; ++e)
    if (!named(*e)) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(environment);
  // Both arrays are built before fork, so the child only redirects and execs.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Stdin comes from /dev/null, so a child that reads input gets end of file instead of waiting.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // execve does no PATH search, so argv[0] must be a path.
    execve(cargs[0], cargs.data(), cenv.data());
    // _exit skips this process's atexit handlers and destructors in the child; 127 reports a
    // failed exec.
    _exit(127);
  }
  // The parent closes its write ends so that read returns end of file once the child closes its
  // side.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Reads the child's stdout and stderr until both close, killing it at
// `deadline`; then reaps it.
void Collect(pid_t pid, int outFd, int errFd, Clock::time_point deadline, ProcessResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Past the deadline the child is killed and reading stops; the waitpid below reaps it, and
    // since it did not exit normally ExitCode stays -1.
    if (left <= 0) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll loops back, and the time left is recomputed.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A stream marked -1 is finished; poll ignores negative descriptors. POLLHUP is included so
      // a closed pipe is read to its end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.Out : result.Err).append(buffer, static_cast<std::size_t>(n));
      } else {
        // A read of 0 or an error finishes that stream.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only a normal exit sets the code; death by a signal leaves -1.
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, int limitMs,
                         const std::vector<std::string>& env) {
  ProcessResult result;
  int outFd = -1, errFd = -1;
  const auto start = Clock::now();
  pid_t pid = Spawn(argv, env, outFd, errFd);
  // The limit runs from before the spawn, so the time the spawn takes counts against it.
  const auto deadline = start + std::chrono::milliseconds(limitMs);
  Collect(pid, outFd, errFd, deadline, result);
  // Collect leaves the descriptors open; they are closed here.
  close(outFd);
  close(errFd);
  result.Milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

DemoServer::DemoServer(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // "--port 0" lets the server pick its port; the first line reports it.
  std::vector<std::string> argv{ServerPath(), "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, env, outFd_, errFd_);
  const int outFd = outFd_;
  // The first line tells the port; wait for it at most 10 s.
  std::string line;
  pollfd fd{outFd, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // One byte at a time, so nothing past the first line is consumed; the rest stays in the pipe for
  // Stop. Each poll waits 100 ms, so the deadline is checked often.
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&fd, 1, 100) <= 0) continue;
    char c;
    // End of file or an error ends the wait early; the prefix check then fails.
    if (read(outFd, &c, 1) != 1) break;
    line += c;
  }
  const std::string prefix = "listening on 127.0.0.1:";
  // rfind with position 0 tests whether the line starts with the prefix.
  if (line.rfind(prefix, 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(outFd_);
    close(errFd_);
    throw std::runtime_error("qxtest-server did not start: " + line);
  }
  // atoi stops at the newline after the digits.
  port_ = std::atoi(line.c_str() + prefix.size());
}

DemoServer::~DemoServer() {
  // Stop sets pid_ to -1, so a stopped server is neither signalled nor reaped a second time here.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The pipes are closed only here, even after Stop.
  close(outFd_);
  close(errFd_);
}

ProcessResult DemoServer::Stop(int signal, int limitMs) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  const auto start = Clock::now();
  // A signal of 0 sends nothing and only waits for the server to end by itself.
  if (signal) kill(pid_, signal);
  Collect(pid_, outFd_, errFd_, start + std::chrono::milliseconds(limitMs), result);
  pid_ = -1;
  result.Milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

int UnusedPort() {
  // Bound but never listened on, then released: nothing accepts there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// Both paths come from compile-time definitions.
std::string CliPath() {
  return QXTEST_CLI;
}
std::string ServerPath() {
  return QXTEST_SERVER;
}

}  // namespace qx::test
