// Writing into streams whose other end is not the tool's: a pipe, a
// terminal, a device, a FIFO or a file a shell opened. A stream that is full
// is waited on, a FIFO is waited on until it has a reader, and neither wait
// outlasts a stop signal (signals.h).
#pragma once

#include <string_view>

// How a write into a stream ended.
enum class Written { all, failed, stopped };

// Writes every byte to a descriptor. A stream that is full (a stalled pipe,
// a pager that is not read, one that whoever started us left non-blocking)
// is waited on until it takes more, but not after a stop signal: what it
// does not take then is dropped, and the write ends `stopped`. A regular
// file or a block device is never waited on; a pipe is given at most
// PIPE_BUF bytes per write, which it takes without blocking once poll said
// it has room. On `failed`, errno holds the cause.
Written write_stream(int fd, std::string_view text);

// Opens an existing file for writing as a shell's `>` does, but without
// creating or truncating anything: a FIFO is waited on until a reader opens
// it. Returns a blocking, close-on-exec descriptor, or -1 with errno set;
// EINTR once a stop signal has been recorded, while the FIFO waits too.
int open_stream(const char* path);
