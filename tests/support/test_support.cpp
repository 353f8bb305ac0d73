// Small helpers shared by the tests.
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the buffer with the name it created, so pattern then holds
  // the new directory's path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make read-only directories left by a test removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped because permissions() follows them and would change a target outside
    // the directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Every error is collected in the ignored error_code, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An embedded quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::filesystem::path source_dir() { return VELK_SOURCE_DIR; }

Forked in_forked_process(const std::function<std::string()>& body, unsigned seconds) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of programs the body execs, so none of them holds the write end
  // open and delays the parent's end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Default signal actions let these signals end the child. The alarm raises SIGALRM after the
    // given seconds and kills the child, and that shows in wait_status; zero seconds sets no
    // alarm.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    ::alarm(seconds);
    const std::string text = body();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(pipe_fds[1], text.data() + at, text.size() - at);
      // _exit skips the atexit handlers and flushing copied from the parent; a failed write ends
      // the child with status 1.
      if (written <= 0) ::_exit(1);
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Forked forked;
  char buffer[4096];
  // Reading stops at end of file, which comes once the child has exited, because the parent closed
  // its own write end above.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    forked.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(child, &forked.wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return forked;
}

std::filesystem::path versioned_models_manifest() {
  return source_dir() / "tests" / "fixtures" / "versioned-models" / "manifest.json";
}
