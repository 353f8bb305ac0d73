// The file writer that every output goes through. A regular file is written
// atomically: a temporary file in the destination's directory, moved over
// the destination by one rename, so a reader sees the old file or the whole
// new one. A stream (a device, a FIFO, one of the tool's own descriptors
// such as /dev/stdout) is written into as it is. A new file can also be
// claimed under a name no other file holds, without replacing any.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The path with its last component removed, by path arithmetic alone: a bare
// file name gives the empty path (the current directory); the root and the
// empty path have no parent. Trailing separators and "." components are not
// components of their own.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);

// Writes `bytes` to `path`; fails with one message.
//
// A path that names one of the process's own descriptors (/dev/stdin,
// /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N, or a symbolic link
// leading to one of those names) is written into that descriptor as it
// stands, at its offset: nothing is opened, truncated or renamed. Any other
// path that leads to an existing entry that is neither a regular file nor a
// directory (a device, a FIFO, a socket) is opened for writing, without
// creating or truncating it, and written into; a FIFO is waited on until it
// has a reader. A stop signal recorded meanwhile (signals.h) ends either.
//
// Everything else is replaced whole: a symbolic link stays, and the file it
// finally leads to (links followed as the kernel does, relative to the
// link's directory, at most 40 of them) is written through a temporary file
// beside it and one rename, so a reader sees the old file or the whole new
// one; a dangling link gets its target created. No temporary file is left
// behind; directories created stay. The file gets the permission bits of
// the regular file it replaces, or else those of a file created directly
// (0666 less the umask); until it is complete the temporary file is the
// owner's alone. A failure to write or close the temporary file, or a stop
// signal recorded before the rename, leaves the destination untouched.
tl::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

// Writes `bytes` to a new file in `directory` (created as write_atomically
// creates it), named by `name(1)`, or, while an entry of that name exists,
// `name(2)`, `name(3)` and so on. The complete file is claimed under its
// name by one call that fails rather than replace anything, so a file that
// another process creates meanwhile is never replaced either (where the file
// system has neither renameat2's RENAME_NOREPLACE nor hard links, the bytes
// are written into a file created exclusively under the name). Returns
// `directory / name(n)` for the name it took. Mode and failures as for
// write_atomically.
tl::expected<std::filesystem::path, std::string> write_new_file(
    const std::filesystem::path& directory, const std::function<std::string(unsigned)>& name,
    std::string_view bytes);
