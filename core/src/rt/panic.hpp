#pragma once
// Fatal errors: an exception that escapes a thread's or a task's entry, or a
// call of `panic`. Each entry catches at its top and hands the description to
// the process-wide hook.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace nebu::rt {

// Where a call was written (clang 14 with libstdc++ 12 has no usable
// std::source_location).
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
  static constexpr SourceLocation current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE(),
                                          unsigned c = __builtin_COLUMN()) {
    return {f, l, c};
  }
};

// The exception that `panic` throws; what() is the full description
// "panicked at FILE:LINE:COL:\nMESSAGE".
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message,
                        SourceLocation loc = SourceLocation::current());

// "panicked at FILE:LINE:COL" plus ":\nMESSAGE" when there is a message.
std::string panic_text(const std::string& message, const SourceLocation& loc);

// Description of an exception that escaped an entry point.
std::string describe_exception(std::exception_ptr e);

using PanicHook = std::function<void(const std::string& description)>;

// Installs the hook and returns the previous one. The default hook writes the
// description to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Calls the installed hook with the description.
void report_fatal(const std::string& description);

// True for the exception that a cancelled asynchronous wait throws.
bool is_cancellation(std::exception_ptr e);

}  // namespace nebu::rt
