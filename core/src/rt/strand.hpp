#pragma once
// Executors beneath strands, and strands made directly on an io_context.
#include <stdexcept>

#include "rt/asio.hpp"

namespace nebu::rt {

// The executor under any strands that `ex` is made of: the io_context's own
// when there is one. Sockets are made on it, so that each connection gets a
// strand of its own rather than one nested in its creator's strand (which
// would serialise the two for as long as the connection lives).
inline asio::any_io_executor plain_executor(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s2->get_inner_executor();
    } else {
      return ex;
    }
  }
}

using IoStrand = asio::strand<asio::io_context::executor_type>;

// A new strand on the io_context beneath `ex`. Every handler of the data
// path is dispatched through an any_io_executor: a strand of the io_context's
// own executor fits into one as it is, while a strand of an any_io_executor
// does not and becomes a heap-allocated, reference-counted wrapper that each
// handler copies and releases.
inline IoStrand make_io_strand(const asio::any_io_executor& ex) {
  auto plain = plain_executor(ex);
  if (auto* io = plain.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  throw std::invalid_argument("make_io_strand: the executor does not belong to an io_context");
}

}  // namespace nebu::rt
