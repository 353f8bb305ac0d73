// The file writer: where a destination leads (one of the process's
// descriptors, a stream to open, or a regular file at the end of its
// symbolic links), recursive creation of a file's directory, an exclusively
// created temporary file beside it, every byte written, the mode the file
// should have, the close checked, and one rename, or a claim of a new name
// that never replaces anything; the temporary file is removed on every
// failure.
#include "atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os_error.h"
#include "quoted.h"
#include "signals.h"
#include "stream_write.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

// The end of `text[0, end)` once trailing separators and "/." components are
// dropped: "a/b//" and "a/b/." both end after "a/b".
std::size_t trim_trailing(const std::string& text, std::size_t end) {
  for (;;) {
    while (end > 0 && text[end - 1] == '/') --end;
    if (end >= 2 && text[end - 1] == '.' && text[end - 2] == '/') {
      --end;
      continue;
    }
    return end;
  }
}

bool names_directory(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes the directory and every missing ancestor, each with mode 0777 under
// the umask; one that exists already is success. Returns the errno of the
// call that failed, or 0.
int make_directories(const fs::path& directory) {
  if (directory.empty()) return 0;
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error != ENOENT) return names_directory(directory) ? 0 : error;
  const std::optional<fs::path> parent = parent_directory(directory);
  if (!parent) return error;
  if (const int parent_error = make_directories(*parent); parent_error != 0) return parent_error;
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  error = errno;
  return names_directory(directory) ? 0 : error;
}

// The temporary file from its creation until it is moved into place: closed
// and, unless it was moved, deleted when this goes out of scope.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        owned_(std::exchange(other.owned_, false)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (owned_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns the errno of a failed close, or 0. A
  // file system may report a failed write only here.
  int close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }
  // The file has been moved into place and is no longer deleted.
  void mark_moved() { owned_ = false; }

 private:
  int fd_;
  std::string path_;
  bool owned_ = true;
};

// "{system message} (os error N) at path "{temporary path}"".
std::string at_path(const std::string& cause, const std::string& temp_path) {
  return cause + " at path " + quoted_form(temp_path);
}

// "could not write {path}: {cause}".
tl::unexpected<std::string> could_not_write(const std::string& shown_path, const std::string& cause) {
  return tl::make_unexpected("could not write " + shown_path + ": " + cause);
}

// Writes every byte, continuing after partial writes and retrying
// interrupted ones. Returns the cause of a failure, or nothing.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  // Some systems refuse single writes of more than INT_MAX bytes.
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (written == 0) return std::string("the system accepted none of the bytes to write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

// What creating a file directly with mode 0666 gives under the umask.
// umask(2) is the only call that reads the umask, so it is set back at once;
// the run has no other threads.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The permission bits the written file should end up with: those of the
// file it replaces, or those of a new file.
mode_t destination_mode(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return status.st_mode & 0777;
  }
  return new_file_mode();
}

// The descriptor that an absolute path names by one of the system's names
// for the process's own descriptors: /dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N or /proc/self/fd/N, doubled separators and "." components
// allowed. N is written as the kernel names it: decimal, no leading zero.
std::optional<int> named_descriptor(const std::string& text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part(text.data() + at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  using Parts = std::vector<std::string_view>;
  if (parts == Parts{"dev", "stdin"}) return 0;
  if (parts == Parts{"dev", "stdout"}) return 1;
  if (parts == Parts{"dev", "stderr"}) return 2;
  const bool in_fd_directory =
      (parts.size() == 3 && parts[0] == "dev" && parts[1] == "fd") ||
      (parts.size() == 4 && parts[0] == "proc" && parts[1] == "self" && parts[2] == "fd");
  if (!in_fd_directory) return std::nullopt;
  const std::string_view number = parts.back();
  if (number.size() > 1 && number[0] == '0') return std::nullopt;
  int fd = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return fd;
}

// Where the bytes for a destination go.
struct Target {
  enum class Kind { file, stream, descriptor };
  Kind kind = Kind::file;
  fs::path path;  // file: created or replaced by a rename; stream: opened
  int fd = -1;    // descriptor: written into as it stands
};

// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Follows the destination's symbolic links, one at a time, to what the
// bytes go into. Fails with the errno of a link that cannot be read, or
// ELOOP after too many links. Whatever cannot be examined is a file, so
// that writing it reports what is wrong as a plain file's write does.
tl::expected<Target, int> find_target(const fs::path& path) {
  fs::path current = path;
  for (int links = 0;; ++links) {
    if (const std::optional<int> fd = named_descriptor(current.native())) {
      return Target{Target::Kind::descriptor, current, *fd};
    }
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0) return Target{Target::Kind::file, current};
    if (!S_ISLNK(status.st_mode)) {
      const bool file = S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
      return Target{file ? Target::Kind::file : Target::Kind::stream, current};
    }
    if (links == kMaxLinks) return tl::make_unexpected(ELOOP);
    std::error_code error;
    const fs::path text = fs::read_symlink(current, error);
    if (error) return tl::make_unexpected(error.value());
    // Relative link text is read from the link's own directory.
    current = text.is_absolute() ? text : parent_directory(current).value_or(fs::path()) / text;
  }
}

// Writes every byte into a stream; a stop signal ends the write.
tl::expected<void, std::string> write_into(int fd, const std::string& shown_path,
                                           std::string_view bytes) {
  switch (write_stream(fd, bytes)) {
    case Written::all:
      return {};
    case Written::stopped:
      return could_not_write(shown_path, os_error_text(EINTR));
    case Written::failed:
      break;
  }
  return could_not_write(shown_path, os_error_text(errno));
}

tl::expected<void, std::string> write_to_descriptor(int fd, const std::string& shown_path,
                                                    std::string_view bytes) {
  if (::fcntl(fd, F_GETFD) == -1) return could_not_write(shown_path, os_error_text(errno));
  if (received_stop_signal() != 0) return could_not_write(shown_path, os_error_text(EINTR));
  return write_into(fd, shown_path, bytes);
}

tl::expected<void, std::string> write_to_stream(const fs::path& path, const std::string& shown_path,
                                                std::string_view bytes) {
  const int fd = open_stream(path.c_str());
  if (fd < 0) return could_not_write(shown_path, os_error_text(errno));
  auto written = write_into(fd, shown_path, bytes);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (written && closed != 0) return could_not_write(shown_path, os_error_text(closed));
  return written;
}

// A complete temporary file in `parent` (created first when missing), holding
// every byte, with mode `mode`, closed, and no stop signal recorded; or the
// message of the first failure. `shown_path` is the destination as the
// caller named it.
tl::expected<TempFile, std::string> complete_temp_file(const fs::path& parent,
                                                       const std::string& shown_path,
                                                       std::string_view bytes, mode_t mode) {
  const std::string shown_parent = display_path(parent);
  if (const int error = make_directories(parent); error != 0) {
    return tl::make_unexpected("could not create " + shown_parent + ": " + os_error_text(error));
  }

  // The temporary file's path is absolute: a relative parent (the empty
  // one included) is resolved against the current directory.
  fs::path directory = parent;
  if (directory.is_relative()) {
    std::error_code cwd_error;
    directory = fs::current_path(cwd_error) / directory;
    if (cwd_error) {
      return tl::make_unexpected("could not create a temp file in " + shown_parent + ": " +
                                 os_error_text(cwd_error));
    }
  }
  std::string name = directory.native();
  if (name.empty() || name.back() != '/') name += '/';
  name += ".tmpXXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return tl::make_unexpected("could not create a temp file in " + shown_parent + ": " +
                               at_path(os_error_text(errno), name));
  }
  TempFile temp(fd, name);

  if (const std::optional<std::string> cause = write_all(temp.fd(), bytes)) {
    return could_not_write(shown_path, at_path(*cause, temp.path()));
  }
  // Only the complete file is given its readers' mode, on the descriptor,
  // just before it takes the destination's place. A file system without
  // permission bits (vfat, some network mounts) may refuse: the file then
  // keeps the private mode it was made with rather than not being written.
  (void)::fchmod(temp.fd(), mode);
  // A network file system may report a failed write only when the file is
  // closed: such a file never takes the destination's place.
  if (const int error = temp.close(); error != 0) {
    return could_not_write(shown_path, at_path(os_error_text(error), temp.path()));
  }
  // A run stopped by a signal meanwhile leaves the destination as it was.
  if (received_stop_signal() != 0) return could_not_write(shown_path, os_error_text(EINTR));
  return temp;
}

tl::expected<void, std::string> replace_file(const fs::path& path, const std::string& shown_path,
                                             std::string_view bytes) {
  const std::optional<fs::path> parent = parent_directory(path);
  if (!parent) {
    return tl::make_unexpected(quoted_form(display_path(path)) + " has no parent directory");
  }
  auto temp = complete_temp_file(*parent, shown_path, bytes, destination_mode(path));
  if (!temp) return tl::make_unexpected(std::move(temp.error()));
  if (::rename(temp->path().c_str(), path.c_str()) != 0) {
    return could_not_write(shown_path, os_error_text(errno));
  }
  temp->mark_moved();
  return {};
}

// How a complete temporary file takes a new name without replacing an
// entry of that name: each file system supports at least one of these.
enum class Claim {
  rename_noreplace,  // renameat2 with RENAME_NOREPLACE
  link,              // a hard link, then the temporary name removed
  create,            // the bytes written again into a file created exclusively
};

// Whether `error`, from `method`, says that the file system (or the kernel,
// or a sandbox refusing the call) does not support the method at all.
bool unsupported(Claim method, int error) {
  switch (method) {
    case Claim::rename_noreplace:
      return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
    case Claim::link:
      return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
    case Claim::create:
      break;
  }
  return false;
}

// Writes `bytes` into a file created under `path`, which no entry may hold
// yet; a file that cannot be written whole is removed again. Returns the
// errno of the first failure, or 0.
int create_exclusively(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  TempFile file(fd, path.native());
  if (write_stream(file.fd(), bytes) != Written::all) return errno;
  if (const int error = file.close(); error != 0) return error;
  file.mark_moved();
  return 0;
}

// Gives the complete temporary file the name `path` unless an entry holds
// it (EEXIST), by the first method the file system supports, from `method`
// on; `method` keeps that one for the next name. Returns 0 or an errno.
int claim_name(TempFile& temp, const fs::path& path, std::string_view bytes, mode_t mode,
               Claim& method) {
  for (;;) {
    int result = 0;
    switch (method) {
      case Claim::rename_noreplace:
        result = ::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (result == 0) temp.mark_moved();
        break;
      case Claim::link:
        // The temporary name goes with `temp`.
        result = ::link(temp.path().c_str(), path.c_str());
        break;
      case Claim::create:
        return create_exclusively(path, bytes, mode);
    }
    if (result == 0) return 0;
    const int error = errno;
    if (!unsupported(method, error)) return error;
    method = method == Claim::rename_noreplace ? Claim::link : Claim::create;
  }
}

}  // namespace

std::optional<fs::path> parent_directory(const fs::path& path) {
  const std::string& text = path.native();
  const std::size_t end = trim_trailing(text, text.size());
  if (end == 0) return std::nullopt;  // the empty path, or the root alone
  const std::size_t slash = text.rfind('/', end - 1);
  if (slash == std::string::npos) return fs::path();
  const std::size_t parent_end = trim_trailing(text, slash + 1);
  if (parent_end == 0) return fs::path("/");
  return fs::path(text.substr(0, parent_end));
}

tl::expected<void, std::string> write_atomically(const fs::path& path, std::string_view bytes) {
  const std::string shown_path = display_path(path);
  const auto target = find_target(path);
  if (!target) return could_not_write(shown_path, os_error_text(target.error()));
  switch (target->kind) {
    case Target::Kind::descriptor:
      return write_to_descriptor(target->fd, shown_path, bytes);
    case Target::Kind::stream:
      return write_to_stream(target->path, shown_path, bytes);
    case Target::Kind::file:
      break;
  }
  return replace_file(target->path, shown_path, bytes);
}

tl::expected<fs::path, std::string> write_new_file(const fs::path& directory,
                                                   const std::function<std::string(unsigned)>& name,
                                                   std::string_view bytes) {
  const fs::path first = directory / name(1);
  const mode_t mode = new_file_mode();
  auto temp = complete_temp_file(directory, display_path(first), bytes, mode);
  if (!temp) return tl::make_unexpected(std::move(temp.error()));
  Claim method = Claim::rename_noreplace;
  for (unsigned number = 1;; ++number) {
    const fs::path path = number == 1 ? first : directory / name(number);
    if (received_stop_signal() != 0) return could_not_write(display_path(path), os_error_text(EINTR));
    const int error = claim_name(*temp, path, bytes, mode, method);
    if (error == 0) return path;
    if (error != EEXIST) return could_not_write(display_path(path), os_error_text(error));
  }
}
