// The file writer against a real file system, in temporary directories:
// where the temporary file goes, what is left after a failure, the
// messages, the mode of the new file, devices, FIFOs and the process's own
// descriptors written into, symbolic links followed, and new files that
// never replace another.
#include "atomic_write.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signals.h"
#include "support/fake_dbt.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Names in the directory that start with ".tmp".
std::vector<std::string> temp_files(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string error_of(const tl::expected<void, std::string>& result) {
  return result ? std::string("(success)") : result.error();
}

// Every entry at any depth below the directory whose name starts with ".tmp".
std::vector<std::string> temp_files_below(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.path().filename().string().rfind(".tmp", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

// What a file holds, or "(missing)".
std::string contents(const fs::path& path) {
  return fs::exists(path) ? read_file(path) : "(missing)";
}

// The text of a symbolic link, or "(not a link)".
std::string link_text(const fs::path& path) {
  std::error_code error;
  const fs::path text = fs::read_symlink(path, error);
  return error ? "(not a link)" : text.string();
}

mode_t type_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & S_IFMT;
}

// A character device node with the null device's numbers: writing into it
// loses the bytes, and a writer that wrongly renamed over it would harm
// nothing. False where this process may not make device nodes.
bool make_null_device(const fs::path& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

bool is_null_device(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
         status.st_rdev == ::makedev(1, 3);
}

// A reader of a FIFO in a process of its own, as `cat fifo > file` is: it
// opens the FIFO (waiting for a writer), reads until the writer closes it,
// and leaves what it read in the file `into`.
class FifoReader {
 public:
  FifoReader(const fs::path& fifo, fs::path into) : into_(std::move(into)) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::alarm(30);
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(1);
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    write_file(into_, got);
    ::_exit(0);
  }
  ~FifoReader() { finish(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // What the reader received; nothing when it got no writer within a few
  // seconds (the FIFO was replaced, say), and it is ended.
  std::optional<std::string> finish() {
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (!fs::exists(into_)) return std::nullopt;
    return read_file(into_);
  }

 private:
  fs::path into_;
  pid_t pid_ = -1;
};

std::optional<std::uint32_t> audit_arch() {
#if defined(__x86_64__)
  return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  return AUDIT_ARCH_AARCH64;
#else
  return std::nullopt;
#endif
}

// A system call that the process refuses from now on, failing it with
// `error`: every call, or only those whose first argument is `only_for`.
struct Refusal {
  long call;
  int error;
  std::optional<std::uint32_t> only_for = std::nullopt;
};

// Installs the refusals as a seccomp filter of this process, which cannot
// lift it again: for forked test processes only. False where the system
// cannot do it.
bool refuse_system_calls(const std::vector<Refusal>& refusals) {
  const std::optional<std::uint32_t> arch = audit_arch();
  if (!arch) return false;
  const auto load = [](std::uint32_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
  };
  const auto jump_unless = [](std::uint32_t value, std::uint8_t skip) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
  };
  const auto give = [](std::uint32_t result) { return sock_filter BPF_STMT(BPF_RET | BPF_K, result); };
  // Another architecture's calls have other numbers: those are let through.
  std::vector<sock_filter> program = {load(offsetof(seccomp_data, arch)),
                                      sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *arch, 1, 0),
                                      give(SECCOMP_RET_ALLOW)};
  for (const Refusal& refusal : refusals) {
    program.push_back(load(offsetof(seccomp_data, nr)));
    if (refusal.only_for) {
      program.push_back(jump_unless(static_cast<std::uint32_t>(refusal.call), 3));
      program.push_back(load(offsetof(seccomp_data, args)));  // the low half of the first
      program.push_back(jump_unless(*refusal.only_for, 1));
    } else {
      program.push_back(jump_unless(static_cast<std::uint32_t>(refusal.call), 1));
    }
    program.push_back(give(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(give(SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(ParentDirectory, RemovesTheLastComponentByPathArithmetic) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plan.json", ""},
      {"target/velk/dbt_plan.json", "target/velk"},
      {"/plan.json", "/"},
      {"//plan.json", "/"},
      {"a//b", "a"},
      {"a/b/", "a"},
      {"a/b/.", "a"},
      {"./plan.json", "."},
      {"../plan.json", ".."},
      {".", ""},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    const std::optional<fs::path> parent = parent_directory(path);
    ASSERT_EQ(parent.has_value(), expected.has_value()) << path;
    if (parent) {
      EXPECT_EQ(parent->native(), *expected) << path;
    }
  }
}

TEST(WriteAtomically, BareFileNameIsWrittenInTheCurrentDirectory) {
  TempDir dir;
  {
    CurrentDirectory in(dir.path());
    ASSERT_EQ(error_of(write_atomically("plan.json", "{}")), "(success)");
  }
  EXPECT_EQ(read_file(dir / "plan.json"), "{}");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteAtomically, CreatesMissingParentDirectories) {
  TempDir dir;
  const fs::path destination = dir / "target/velk/deeper/dbt_plan.json";
  ASSERT_EQ(error_of(write_atomically(destination, "plan")), "(success)");
  EXPECT_EQ(read_file(destination), "plan");
  EXPECT_EQ(mode_of(dir / "target/velk/deeper"), 0777 & ~current_umask());
  EXPECT_TRUE(temp_files(destination.parent_path()).empty());

  // A relative destination with missing directories, from the current one.
  {
    CurrentDirectory in(dir.path());
    ASSERT_EQ(error_of(write_atomically("out/new/plan.json", "relative")), "(success)");
  }
  EXPECT_EQ(read_file(dir / "out/new/plan.json"), "relative");
}

TEST(WriteAtomically, ContentIsWrittenWhole) {
  TempDir dir;
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  for (const std::string& content : {std::string(), std::string("x"), large}) {
    const fs::path destination = dir / "plan.json";
    ASSERT_EQ(error_of(write_atomically(destination, content)), "(success)");
    EXPECT_EQ(read_file(destination), content) << content.size();
  }
}

// Sets the process umask for the life of the value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// A new file is as readable as one created directly under the umask; a
// replaced file keeps its permission bits, wider or narrower than the
// umask would give, and a file written through a link keeps its own while
// the link stays.
TEST(WriteAtomically, NewFileFollowsTheUmaskAndAReplacedFileKeepsItsMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // the mode of the file replaced, if any
    bool through_link;
    mode_t expected;
  };
  const Case cases[] = {
      {022, std::nullopt, false, 0644}, {027, std::nullopt, false, 0640},
      {077, std::nullopt, false, 0600}, {0, std::nullopt, false, 0666},
      {022, 0664, false, 0664},         {022, 0600, false, 0600},
      {077, 0644, false, 0644},         {022, 0640, true, 0640},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path destination = dir / "plan.json";
    if (c.existing) {
      const fs::path file = c.through_link ? dir / "elsewhere.json" : destination;
      write_file(file, "old content");
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
      if (c.through_link) fs::create_symlink(file, destination);
    }
    {
      const ScopedUmask mask(c.umask);
      ASSERT_EQ(error_of(write_atomically(destination, "new")), "(success)");
    }
    EXPECT_EQ(read_file(destination), "new");
    EXPECT_EQ(fs::is_symlink(destination), c.through_link);
    EXPECT_EQ(mode_of(destination), c.expected)
        << std::oct << "umask " << c.umask << ", existing " << c.existing.value_or(0);
  }
}

// The whole tool under the umask of the shell that starts it: the plan
// document, the report and an --output-file are as readable as the files
// dbt writes beside them, and a plan the user opened up or locked down
// keeps that mode when the next run replaces it.
TEST(OutputFileModes, EveryFileTheToolWritesFollowsTheUmaskOrTheReplacedFile) {
  struct Case {
    std::string name;
    mode_t umask;
    bool output_file;                // -o out/plan.json instead of the default place
    std::optional<mode_t> existing;  // the mode of a plan document already there
    mode_t plan;                     // the plan document's mode afterwards
  };
  const Case cases[] = {
      {"new files, umask 022", 022, false, std::nullopt, 0644},
      {"new files, umask 027", 027, false, std::nullopt, 0640},
      {"new --output-file, umask 022", 022, true, std::nullopt, 0644},
      {"new --output-file, umask 027", 027, true, std::nullopt, 0640},
      {"replaced plan of mode 0664", 022, false, 0664, 0664},
      {"replaced plan of mode 0600", 022, false, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_dbt_project(dir.path(), "shop", {{"orders", "select 1\n"}});
    const fs::path plan =
        c.output_file ? dir / "out/plan.json" : dir / "target/velk/dbt_plan.json";
    if (c.existing) {
      write_file(plan, "{}");
      ASSERT_EQ(::chmod(plan.c_str(), *c.existing), 0);
    }
    std::vector<std::string> args = {"--select", "orders", "--dbt-command", fake_dbt_command(),
                                     "--event-time-start", "2024-03-10", "--event-time-end",
                                     "2024-03-10", "--html"};
    if (c.output_file) args.insert(args.end(), {"--output-file", "out/plan.json"});
    std::ostringstream umask_command;
    umask_command << "umask " << std::oct << c.umask << ";";
    const ToolRun run = run_tool(dir.path(), args, ToolLaunch{.before = umask_command.str()});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(mode_of(plan), c.plan) << std::oct << mode_of(plan);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(dir / "target/velk/dbt-plan")) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(mode_of(reports[0]), 0666 & ~c.umask) << std::oct << mode_of(reports[0]);
  }
}

TEST(WriteAtomically, PathWithoutParentIsRefusedInQuotedForm) {
  EXPECT_EQ(error_of(write_atomically("/", "x")), "\"/\" has no parent directory");
  EXPECT_EQ(error_of(write_atomically("", "x")), "\"\" has no parent directory");
}

TEST(WriteAtomically, ParentThatIsARegularFileCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "not a directory");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "file/plan.json",
       "could not create " + (dir / "file").string() + ": File exists (os error 17)"},
      {dir / "file/sub/plan.json",
       "could not create " + (dir / "file/sub").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& [destination, expected] : cases) {
    EXPECT_EQ(error_of(write_atomically(destination, "x")), expected);
  }
  EXPECT_EQ(read_file(dir / "file"), "not a directory");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteAtomically, DirectoryAtTheDestinationFailsTheRenameAndLeavesNoTempFile) {
  TempDir dir;
  const fs::path destination = dir / "plan.json";
  fs::create_directories(destination / "inside");
  EXPECT_EQ(error_of(write_atomically(destination, "x")),
            "could not write " + destination.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(destination / "inside"));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

const std::regex kTempPathCause(
    R"((.+): [^:]+ \(os error \d+\) at path "(/.*)/\.tmp[A-Za-z0-9]{6}")");

TEST(WriteAtomically, TempFileThatCannotBeCreatedNamesItsAbsolutePath) {
  TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  if (::access(locked.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this process may write into a read-only directory";
  }
  CurrentDirectory in(dir.path());
  const std::string message = error_of(write_atomically("locked/plan.json", "x"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match, kTempPathCause)) << message;
  EXPECT_EQ(match[1].str(), "could not create a temp file in locked");
  EXPECT_NE(message.find("Permission denied (os error 13)"), std::string::npos) << message;
  EXPECT_EQ(match[2].str(), locked.string());
  EXPECT_FALSE(fs::exists(locked / "plan.json"));
}

// Root may write anywhere it has permissions for, but not new files into /proc.
TEST(WriteAtomically, TempFileRefusedBySystemDirectory) {
  if (!fs::exists("/proc/self")) GTEST_SKIP() << "no /proc file system";
  const std::string message = error_of(write_atomically("/proc/plan.json", "x"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match, kTempPathCause)) << message;
  EXPECT_EQ(match[1].str(), "could not create a temp file in /proc");
  EXPECT_EQ(match[2].str(), "/proc");
}

// In a child process whose file-size limit lets the first write through only
// in part: the writer continues, the next write fails, and the old file and
// the directory are left as they were.
TEST(WriteAtomically, FailedWriteKeepsTheOldFileAndRemovesTheTempFile) {
  TempDir dir;
  const fs::path destination = dir / "plan.json";
  write_file(destination, "old");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string message = error_of(write_atomically(destination, std::string(4096, 'n')));
    const ssize_t written = ::write(pipe_fds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match, kTempPathCause)) << message;
  EXPECT_EQ(match[1].str(), "could not write " + destination.string());
  EXPECT_NE(message.find("File too large (os error 27) at path"), std::string::npos) << message;
  EXPECT_EQ(match[2].str(), dir.path().string());
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A run stopped by a signal while the document was written: the rename does
// not happen, so the old file stays whole and no temporary file is left.
TEST(WriteAtomically, AStopSignalLeavesTheDestinationAsItWas) {
  TempDir dir;
  const fs::path destination = dir / "plan.json";
  write_file(destination, "old");
  const Forked forked = in_forked_process([&] {
    catch_stop_signals();
    ::raise(SIGTERM);
    return error_of(write_atomically(destination, "new"));
  });
  ASSERT_TRUE(WIFEXITED(forked.wait_status)) << forked.wait_status;
  EXPECT_EQ(forked.text,
            "could not write " + destination.string() + ": Interrupted system call (os error 4)");
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A destination that is a symbolic link: the link stays, and the file it
// finally leads to is replaced (or, at the end of a dangling link, created),
// with no temporary file left anywhere. Link text is read from the link's
// own directory.
TEST(WriteAtomically, ALinkStaysAndTheFileItLeadsToIsReplaced) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // path -> text; "{dir}" is the scratch directory
    std::optional<std::string> existing;                     // a file holding "old" beforehand
    std::string destination;
    std::string written;  // the file that holds the bytes afterwards
  };
  const Case cases[] = {
      {"relative link", {{"plan.json", "shared/plan.json"}}, "shared/plan.json", "plan.json",
       "shared/plan.json"},
      {"relative to the link's own directory",
       {{"out/plan.json", "../shared/plan.json"}},
       "shared/plan.json",
       "out/plan.json",
       "shared/plan.json"},
      {"absolute link", {{"plan.json", "{dir}/shared/plan.json"}}, "shared/plan.json", "plan.json",
       "shared/plan.json"},
      {"dangling link", {{"plan.json", "new/place/plan.json"}}, std::nullopt, "plan.json",
       "new/place/plan.json"},
      {"chain of links",
       {{"a.json", "b/b.json"}, {"b/b.json", "../c.json"}, {"c.json", "{dir}/real/plan.json"}},
       "real/plan.json",
       "a.json",
       "real/plan.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto text_of = [&](std::string text) {
      if (const auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.path().string());
      return text;
    };
    if (c.existing) write_file(dir / *c.existing, "old");
    for (const auto& [link, text] : c.links) {
      fs::create_directories((dir / link).parent_path());
      fs::create_symlink(text_of(text), dir / link);
    }
    {
      CurrentDirectory in(dir.path());
      ASSERT_EQ(error_of(write_atomically(c.destination, "new")), "(success)");
    }
    EXPECT_EQ(contents(dir / c.written), "new");
    for (const auto& [link, text] : c.links) {
      EXPECT_EQ(link_text(dir / link), text_of(text)) << link;
    }
    EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
  }
}

// A loop of links, and a link to a directory, fail as a directory does:
// one line, every link as it was, and no temporary file.
TEST(WriteAtomically, ALinkLoopOrALinkToADirectoryFails) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;
    std::string error;  // after "could not write plan.json: "
  };
  const Case cases[] = {
      {"loop", {{"plan.json", "a"}, {"a", "b"}, {"b", "a"}},
       "Too many levels of symbolic links (os error 40)"},
      {"link to itself", {{"plan.json", "plan.json"}}, "Too many levels of symbolic links (os error 40)"},
      {"link to a directory", {{"plan.json", "reports"}}, "Is a directory (os error 21)"},
      {"link to a link to a directory", {{"plan.json", "current"}, {"current", "reports"}},
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "reports/inside");
    for (const auto& [link, text] : c.links) fs::create_symlink(text, dir / link);
    {
      CurrentDirectory in(dir.path());
      EXPECT_EQ(error_of(write_atomically("plan.json", "new")), "could not write plan.json: " + c.error);
    }
    for (const auto& [link, text] : c.links) {
      EXPECT_EQ(link_text(dir / link), text) << link;
    }
    EXPECT_TRUE(fs::is_directory(dir / "reports/inside"));
    EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
  }
}

// A device node is opened and written into, and stays the node it was.
TEST(WriteAtomically, ADeviceIsWrittenIntoAndStaysADevice) {
  TempDir dir;
  if (!make_null_device(dir / "null")) GTEST_SKIP() << "this process may not make device nodes";
  fs::create_symlink("null", dir / "plan.json");
  for (const fs::path& destination : {dir / "null", dir / "plan.json"}) {
    EXPECT_EQ(error_of(write_atomically(destination, "new")), "(success)") << destination;
    EXPECT_TRUE(is_null_device(dir / "null"));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "plan.json"));
  EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
}

// A FIFO, named directly or through a link, is written into for the reader
// that opens it, however much the pipe between them holds at a time.
TEST(WriteAtomically, AFifoIsWrittenIntoForItsReader) {
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  for (const char* destination : {"plan.fifo", "plan.json"}) {
    SCOPED_TRACE(destination);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "plan.fifo").c_str(), 0644), 0);
    fs::create_symlink("plan.fifo", dir / "plan.json");
    FifoReader reader(dir / "plan.fifo", dir / "received");
    EXPECT_EQ(error_of(write_atomically(dir / destination, large)), "(success)");
    EXPECT_EQ(reader.finish(), large);
    EXPECT_EQ(type_of(dir / "plan.fifo"), S_IFIFO);
    EXPECT_TRUE(fs::is_symlink(dir / "plan.json"));
    EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
  }
}

// /dev/fd/N and /proc/self/fd/N are the process's descriptor N as it stands:
// a pipe is written into, and a file opened for appending keeps what it
// held, nothing reopened or truncated.
TEST(WriteAtomically, TheProcesssOwnDescriptorsAreWrittenAsTheyStand) {
  struct Case {
    std::string pattern;  // "{fd}" is the descriptor's number
    bool appended_file;   // else a pipe
  };
  const Case cases[] = {
      {"/dev/fd/{fd}", false},
      {"/proc/self/fd/{fd}", false},
      {"//dev/./fd//{fd}", false},
      {"/dev/fd/{fd}", true},
      {"/proc/self/fd/{fd}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (c.appended_file ? " (a file)" : " (a pipe)"));
    TempDir dir;
    int fds[2] = {-1, -1};
    if (c.appended_file) {
      write_file(dir / "out", "earlier\n");
      fds[1] = ::open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fds[1], 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    std::string destination = c.pattern;
    destination.replace(destination.find("{fd}"), 4, std::to_string(fds[1]));
    EXPECT_EQ(error_of(write_atomically(destination, "new")), "(success)");
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), FD_CLOEXEC) << "the descriptor stays open";
    ::close(fds[1]);
    if (c.appended_file) {
      EXPECT_EQ(read_file(dir / "out"), "earlier\nnew");
    } else {
      char buffer[16];
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      ::close(fds[0]);
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "new");
    }
  }
}

// In a forked process that ignores SIGPIPE, as the tool does: a descriptor
// that is not open, a pipe whose reader went away and a socket node are each
// one line, and the socket stays a socket.
TEST(WriteAtomically, AStreamThatCannotBeWrittenIsOneLine) {
  TempDir dir;
  const fs::path socket_path = dir / "plan.sock";
  const Forked forked = in_forked_process([&] {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(900);
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], 901) != 901) return std::string("pipe failed");
    ::close(fds[0]);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::string("bind failed");
    }
    std::string report;
    for (const fs::path& destination : {fs::path("/dev/fd/900"), fs::path("/proc/self/fd/901"), socket_path}) {
      report += error_of(write_atomically(destination, "new")) + "\n";
    }
    return report;
  });
  ASSERT_TRUE(WIFEXITED(forked.wait_status)) << forked.wait_status;
  EXPECT_EQ(forked.text,
            "could not write /dev/fd/900: Bad file descriptor (os error 9)\n"
            "could not write /proc/self/fd/901: Broken pipe (os error 32)\n"
            "could not write " + socket_path.string() + ": No such device or address (os error 6)\n");
  EXPECT_EQ(type_of(socket_path), S_IFSOCK);
  EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
}

// A stop signal ends the wait for a FIFO's reader, whether it came before
// the write or while the FIFO waits; the FIFO stays a FIFO.
TEST(WriteAtomically, AStopSignalEndsTheWaitForAFifosReader) {
  for (const bool during_the_wait : {false, true}) {
    SCOPED_TRACE(during_the_wait ? "during the wait" : "before the write");
    TempDir dir;
    const fs::path fifo = dir / "plan.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const Forked forked = in_forked_process([&] {
      catch_stop_signals();
      if (!during_the_wait) ::raise(SIGTERM);
      const pid_t writer = ::getpid();
      const pid_t signaller = during_the_wait ? ::fork() : -1;
      if (signaller == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(writer, SIGTERM);
        ::_exit(0);
      }
      const std::string message = error_of(write_atomically(fifo, "new"));
      if (signaller > 0) ::waitpid(signaller, nullptr, 0);
      return message;
    });
    ASSERT_TRUE(WIFEXITED(forked.wait_status)) << forked.wait_status;
    EXPECT_EQ(forked.text, "could not write " + fifo.string() + ": Interrupted system call (os error 4)");
    EXPECT_EQ(type_of(fifo), S_IFIFO);
  }
}

// A file system that reports a failed write only when the file is closed
// (a network mount, say), played by a filter that fails the close of the
// temporary file: the write fails and the old file stays whole.
TEST(WriteAtomically, AFailedCloseLeavesTheDestinationUntouched) {
  TempDir dir;
  const fs::path destination = dir / "plan.json";
  write_file(destination, "old");
  const Forked forked = in_forked_process([&] {
    // The temporary file gets the lowest free descriptor.
    const int next = ::open("/dev/null", O_RDONLY);
    ::close(next);
    if (!refuse_system_calls({{SYS_close, EIO, static_cast<std::uint32_t>(next)}})) {
      return std::string("(no seccomp)");
    }
    return error_of(write_atomically(destination, "new"));
  });
  ASSERT_TRUE(WIFEXITED(forked.wait_status)) << forked.wait_status;
  if (forked.text == "(no seccomp)") GTEST_SKIP() << "no seccomp filters here";
  std::smatch match;
  ASSERT_TRUE(std::regex_match(forked.text, match, kTempPathCause)) << forked.text;
  EXPECT_EQ(match[1].str(), "could not write " + destination.string());
  EXPECT_NE(forked.text.find("Input/output error (os error 5) at path"), std::string::npos) << forked.text;
  EXPECT_EQ(read_file(destination), "old");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A new file takes the first name that nothing holds, a dangling link
// included, replacing nothing, whichever way the file system lets it claim
// a name: renameat2 without replacing, a hard link, or a file created
// exclusively where it supports neither (filters refuse the calls).
TEST(WriteNewFile, TakesTheFirstFreeNameAndReplacesNothing) {
  struct Case {
    std::string name;
    std::vector<Refusal> refused;
  };
  std::vector<Refusal> no_links = {{SYS_linkat, EPERM}};
#ifdef SYS_link
  no_links.push_back({SYS_link, EPERM});
#endif
  std::vector<Refusal> neither = no_links;
  neither.push_back({SYS_renameat2, ENOSYS});
  const Case cases[] = {
      {"renameat2", {}},
      {"a hard link where renameat2 cannot keep a file", {{SYS_renameat2, EINVAL}}},
      {"an exclusive file where neither works", neither},
  };
  const auto name = [](unsigned number) {
    return number == 1 ? std::string("report.html") : "report_" + std::to_string(number) + ".html";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path reports = dir / "reports";
    write_file(reports / "report.html", "earlier");
    fs::create_symlink("elsewhere.html", reports / "report_2.html");
    const Forked forked = in_forked_process([&] {
      if (!c.refused.empty() && !refuse_system_calls(c.refused)) return std::string("(no seccomp)");
      const auto written = write_new_file(reports, name, "new");
      return written ? written->string() : written.error();
    });
    ASSERT_TRUE(WIFEXITED(forked.wait_status)) << forked.wait_status;
    if (forked.text == "(no seccomp)") GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(forked.text, (reports / "report_3.html").string());
    EXPECT_EQ(read_file(reports / "report_3.html"), "new");
    EXPECT_EQ(mode_of(reports / "report_3.html"), 0666 & ~current_umask());
    EXPECT_EQ(read_file(reports / "report.html"), "earlier");
    EXPECT_EQ(link_text(reports / "report_2.html"), "elsewhere.html");
    EXPECT_FALSE(fs::exists(reports / "elsewhere.html"));
    EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
  }
}

// The names of the models in a plan document, or what is wrong with it.
std::string plan_models(const std::string& text) {
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(text, error);
  if (error || !document.is_object() || !document.as_object().contains("models")) {
    return "(not a plan document: " + text.substr(0, 200) + ")";
  }
  std::string names;
  for (const boost::json::value& model : document.at("models").as_array()) {
    names += std::string(model.at("name").as_string()) + " ";
  }
  return names;
}


// The arguments of a run that plans the one model "orders" of a project
// written by write_dbt_project, writing the plan to `destination`.
std::vector<std::string> orders_to(const std::string& destination) {
  return {"--select", "orders", "--dbt-command", fake_dbt_command(), "--event-time-start",
          "2024-03-10", "--event-time-end", "2024-03-10", "-o", destination};
}

// The whole tool with --output-file naming a device, a FIFO with a reader,
// links, and a descriptor that is not open: the plan goes into what the
// destination leads to, which stays what it was.
TEST(OutputDestinations, DevicesFifosAndLinksGetThePlanAndStayWhatTheyWere) {
  enum class Kind { device, fifo, link, dangling_link, link_loop, closed_descriptor };
  struct Case {
    std::string name;
    Kind kind;
    std::string destination;
    std::string error;  // the error line's message, or empty for success
  };
  const Case cases[] = {
      {"a device node", Kind::device, "null", ""},
      {"a FIFO with a reader", Kind::fifo, "plan.fifo", ""},
      {"a link to a file elsewhere", Kind::link, "plan.json", ""},
      {"a dangling link", Kind::dangling_link, "plan.json", ""},
      {"a loop of links", Kind::link_loop, "plan.json",
       "could not write plan.json: Too many levels of symbolic links (os error 40)"},
      {"a descriptor that is not open", Kind::closed_descriptor, "/dev/fd/7",
       "could not write /dev/fd/7: Bad file descriptor (os error 9)"},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path shop = dir / "shop";
    write_dbt_project(shop, "shop", {{"orders", "select 1\n"}});
    std::optional<FifoReader> reader;
    switch (c.kind) {
      case Kind::device:
        if (!make_null_device(shop / "null")) {
          skipped.push_back(c.name);
          continue;
        }
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo((shop / "plan.fifo").c_str(), 0644), 0);
        reader.emplace(shop / "plan.fifo", dir / "received");
        break;
      case Kind::link:
        write_file(dir / "shared/plan.json", "old");
        fs::create_symlink("../shared/plan.json", shop / "plan.json");
        break;
      case Kind::dangling_link:
        fs::create_symlink("out/plan.json", shop / "plan.json");
        break;
      case Kind::link_loop:
        fs::create_symlink("plan.json", shop / "plan.json");
        break;
      case Kind::closed_descriptor:
        break;
    }
    const ToolRun run =
        run_tool(shop, orders_to(c.destination), ToolLaunch{.only_standard_descriptors = true});
    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_EQ(run.err, "error: " + c.error + "\n");
    } else {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.out, "");
    switch (c.kind) {
      case Kind::device:
        EXPECT_TRUE(is_null_device(shop / "null"));
        break;
      case Kind::fifo:
        EXPECT_EQ(plan_models(reader->finish().value_or("(nothing)")), "orders ");
        EXPECT_EQ(type_of(shop / "plan.fifo"), S_IFIFO);
        break;
      case Kind::link:
        EXPECT_EQ(plan_models(contents(dir / "shared/plan.json")), "orders ");
        EXPECT_EQ(link_text(shop / "plan.json"), "../shared/plan.json");
        break;
      case Kind::dangling_link:
        EXPECT_EQ(plan_models(contents(shop / "out/plan.json")), "orders ");
        EXPECT_EQ(link_text(shop / "plan.json"), "out/plan.json");
        break;
      case Kind::link_loop:
        EXPECT_EQ(link_text(shop / "plan.json"), "plan.json");
        break;
      case Kind::closed_descriptor:
        break;
    }
    EXPECT_EQ(temp_files_below(dir.path()), std::vector<std::string>{});
  }
  if (!skipped.empty()) GTEST_SKIP() << "this process may not make device nodes: " << skipped[0];
}

// How to start the binary so that its --output-file may name /dev/stdout
// while no run, however wrong, can replace this machine's own /dev/stdout:
// the shell text that starts it with `redirect` applied. A process that may
// not write into /dev runs the binary as it is; root runs it in a private
// mount namespace over a scratch /dev whose stdout, stderr and fd lead
// where the system's do. Nothing where neither can be done.
class ScratchDev {
 public:
  ScratchDev() {
    if (::access("/dev", W_OK) != 0) {
      usable_ = true;
      return;
    }
    const fs::path dev = scratch_ / "dev";
    fs::create_directories(dev);
    write_file(dev / ".velk-scratch", "");
    if (!make_null_device(dev / "null")) return;
    fs::create_symlink("/proc/self/fd", dev / "fd");
    fs::create_symlink("/proc/self/fd/0", dev / "stdin");
    fs::create_symlink("/proc/self/fd/1", dev / "stdout");
    fs::create_symlink("/proc/self/fd/2", dev / "stderr");
    mount_ = "unshare -m /bin/sh -c 'mount --bind \"$0\" /dev && test -e /dev/.velk-scratch || exit 97; ";
    const std::string check = mount_ + "exit 0' " + dev.string() + " 2>/dev/null";
    usable_ = std::system(check.c_str()) == 0;
    dev_ = dev;
  }

  bool usable() const { return usable_; }

  ToolLaunch launch(const std::string& redirect) const {
    if (dev_.empty()) return ToolLaunch{.redirect = redirect};
    return ToolLaunch{.before = "exec " + mount_ + "exec \"$@\" " + redirect + "' " + dev_.string() +
                                " \"$0\" \"$@\";"};
  }

 private:
  TempDir scratch_;
  fs::path dev_;
  std::string mount_;
  bool usable_ = false;
};

// --output-file /dev/stdout writes the plan into the standard output the
// shell gave the run, as it stands: a pipe, a file opened for appending
// (what it held stays), before the tree of --pretty; a closed standard
// output is one error line.
TEST(OutputDestinations, StandardOutputIsWrittenAsTheShellOpenedIt) {
  const ScratchDev scratch;
  if (!scratch.usable()) GTEST_SKIP() << "no private mount namespace for a scratch /dev";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string redirect;  // "{file}" is a file that holds "earlier\n" beforehand
  };
  const Case cases[] = {
      {"into the run's pipe", {}, ""},
      {"before the tree", {"--pretty"}, ""},
      {"appended to a file", {}, ">> {file}"},
      {"closed", {}, ">&-"},
  };
  const std::string tree = "[layer 0] orders [2024-03-10 .. 2024-03-10]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_dbt_project(dir.path(), "shop", {{"orders", "select 1\n"}});
    const fs::path file = dir / "earlier.out";
    write_file(file, "earlier\n");
    std::string redirect = c.redirect;
    if (const auto at = redirect.find("{file}"); at != std::string::npos) redirect.replace(at, 6, file.string());
    std::vector<std::string> args = orders_to("/dev/stdout");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = run_tool(dir.path(), args, scratch.launch(redirect));
    if (c.redirect == ">&-") {
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_EQ(run.err, "error: could not write /dev/stdout: Bad file descriptor (os error 9)\n");
      continue;
    }
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    if (c.redirect.empty()) {
      // The document ends without a line feed, and the tree follows it.
      const std::string after = c.extra.empty() ? "" : tree;
      EXPECT_TRUE(run.out.ends_with("}" + after)) << run.out;
      EXPECT_EQ(plan_models(run.out.substr(0, run.out.size() - std::min(after.size(), run.out.size()))),
                "orders ");
    } else {
      const std::string appended = read_file(file);
      EXPECT_TRUE(appended.starts_with("earlier\n")) << appended;
      EXPECT_EQ(plan_models(appended.substr(std::min<std::size_t>(8, appended.size()))), "orders ");
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
