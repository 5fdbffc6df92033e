// The worker's frame loop: one request frame in, one reply frame out, until the input ends.
#pragma once

namespace corvane::worker {

// Serves requests from `in_fd` and answers on `out_fd` until end of input, "shutdown", a broken
// frame or a failed write; a broken frame gets no reply. Releases the model before returning.
void run_worker_loop(int in_fd, int out_fd);

}  // namespace corvane::worker
