// The entry point of velk-dbt-plan: the process's standard streams, the
// broken-pipe and stop signals, internal errors as exit status 101, and the
// end by the stop signal that stopped a run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "internal_error.h"
#include "os_error.h"
#include "run.h"
#include "signals.h"
#include "stream_write.h"

namespace {

// Whether a standard descriptor was closed when the process started. Such a
// descriptor is then held open on /dev/null, so that no file or pipe the run
// opens can take its number and receive what is printed; the stream still
// counts as closed. Standard output and standard error are held as a path
// alone (O_PATH), so that a write to them, one of an --output-file naming
// /dev/stdout too, fails as it would on the closed descriptor.
bool reserve_if_closed(int fd, int flags) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int null = ::open("/dev/null", flags);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
  return true;
}

class ProcessConsole final : public Console {
 public:
  ProcessConsole(bool stdout_closed, bool stderr_closed)
      : stdout_closed_(stdout_closed), stderr_closed_(stderr_closed) {}

  void out(std::string_view text) override {
    write_or_fail(STDOUT_FILENO, stdout_closed_, "stdout", text);
  }
  void err(std::string_view text) override {
    write_or_fail(STDERR_FILENO, stderr_closed_, "stderr", text);
  }

  // The last word of the process; nothing can be done when it fails.
  void report_internal_error(std::string_view message) {
    if (!stderr_closed_) write_stream(STDERR_FILENO, "internal error: " + std::string(message) + "\n");
  }

 private:
  // A write that a stop signal cut short, or that failed after one came
  // (the reader went away with the same Ctrl-C, say), returns quietly: the
  // run notices the stop at its next check and reports it.
  static void write_or_fail(int fd, bool closed, const char* stream, std::string_view text) {
    if (closed) errno = EBADF;
    const Written written = closed ? Written::failed : write_stream(fd, text);
    if (written == Written::all || received_stop_signal() != 0) return;
    internal_error(std::string("failed printing to ") + stream + ": " + os_error_text(errno));
  }

  bool stdout_closed_;
  bool stderr_closed_;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe then fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C, kill and a closed terminal unwind the run instead of ending the
  // process where it stands, so that nothing is left behind.
  catch_stop_signals();
  reserve_if_closed(STDIN_FILENO, O_RDONLY);
  const bool stdout_closed = reserve_if_closed(STDOUT_FILENO, O_PATH);
  const bool stderr_closed = reserve_if_closed(STDERR_FILENO, O_PATH);
  ProcessConsole console(stdout_closed, stderr_closed);
  RunValues values;
  int status = 101;
  try {
    status = run(argc, argv, console, values);
  } catch (const InternalError& error) {
    console.report_internal_error(error.message);
  } catch (const std::exception& error) {
    console.report_internal_error(error.what());
  }
  // The run has released everything with an effect outside the process;
  // the node table and the plan are left for the system to reclaim with the
  // process, as exit() destroys no local of main. A stopped run ends by its
  // signal, so that whoever started it stops too.
  if (const int signal = received_stop_signal()) end_by_signal(signal);
  std::exit(status);
}
