#pragma once
// One command request sent over a kept-alive loopback connection per benchmark iteration;
// a failed send, a lost connection or a status other than 200 ends the run with an error.
// The answer's size is kept as the counter "answer_bytes".
#include <benchmark/benchmark.h>

#include <string>

#include "support/raw_http.h"
#include "../loopback_answers.h"

namespace halvet_bench {

inline void run_loopback_command(benchmark::State& state, int port, const std::string& request) {
  halvet::testing::RawConnection connection(port);
  std::string buffer;
  for (auto _ : state) {
    LoopbackAnswer answer;
    if (!connection.send(request) || !read_loopback_answer(connection.fd(), buffer, &answer) || answer.status != 200) {
      state.SkipWithError("command failed");
      break;
    }
    state.counters["answer_bytes"] = static_cast<double>(answer.body_size);
  }
}

}  // namespace halvet_bench
