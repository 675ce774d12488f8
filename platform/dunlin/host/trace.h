// Request traces for dunlin-host: one request a line, each token one call of
// a counter backend's handlers (format in ../README.md).
#ifndef DUNLIN_HOST_TRACE_H
#define DUNLIN_HOST_TRACE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace dunlin_host {

enum class StepKind {
  kSetOp,         // op=N
  kSetSubop,      // sub=N
  kSetIoctl,      // ioctl=N
  kSetMsglenIn,   // in=N
  kSetMsglenOut,  // out=N
  kAdd,           // add
  kCopy,          // copy
  kDefer,         // defer
  kStart,         // start
  kFailAllocs,    // fail=N or fail=N@K
};

struct Step {
  StepKind kind;
  int32_t number = 0;  // op, sub-command or ioctl code
  uint64_t bytes = 0;  // message length
  int fail_count = 0;  // allocations to fail ...
  int fail_skip = 0;   // ... after this many succeed
};

enum class LineKind { kNothing, kRequest, kFailDirective };

struct TraceLine {
  LineKind kind = LineKind::kNothing;
  std::vector<Step> steps;  // kRequest
  int fail_count = 0;       // kFailDirective
  int fail_skip = 0;
};

// Parses one line of a trace. Returns false with a description of the fault
// (without file and line) in `error`.
bool ParseTraceLine(const std::string& text, TraceLine* out, std::string* error);

}  // namespace dunlin_host

#endif  // DUNLIN_HOST_TRACE_H
