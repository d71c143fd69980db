/*
 * Builds the text of a fatal error and delivers it to one process-wide hook: panic throws the
 * finished text, describe_exception gets it back from a caught exception, and report_fatal passes
 * it on.
 */
#include "rt/panic.hpp"

#include <cstdio>
#include <mutex>

#include "rt/asio.hpp"

namespace nebu::rt {

namespace {
std::mutex g_hook_mutex;
// Callers hold g_hook_mutex for as long as they use the returned reference.
PanicHook& hook_slot() {
  static PanicHook hook = [](const std::string& d) { std::fprintf(stderr, "%s\n", d.c_str()); };
  return hook;
}
}  // namespace

std::string panic_text(const std::string& message, const SourceLocation& loc) {
  std::string s = "panicked at ";
  s += loc.file;
  s += ':';
  s += std::to_string(loc.line);
  s += ':';
  s += std::to_string(loc.column);
  if (!message.empty()) {
    s += ":\n";
    s += message;
  }
  return s;
}

void panic(const std::string& message, SourceLocation loc) { throw Panic(panic_text(message, loc)); }

// `e` must not be null, as std::rethrow_exception requires. Panic is caught before its base
// std::exception because its text already carries the "panicked at" prefix.
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.what();
  } catch (const std::exception& ex) {
    return std::string("panicked at <unknown>:\n") + ex.what();
  } catch (...) {
    return "panicked at <unknown>";
  }
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lk(g_hook_mutex);
  auto prev = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return prev;
}

void report_fatal(const std::string& description) {
  // The hook is copied under the lock and called after it, so a hook may itself call
  // set_panic_hook without deadlocking.
  PanicHook h;
  {
    std::lock_guard lk(g_hook_mutex);
    h = hook_slot();
  }
  if (h) h(description);
}

// For a race, the first exception alone decides.
bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& m) {
    // A cancelled race of awaitables (a || b) reports its branches together.
    return is_cancellation(m.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace nebu::rt
