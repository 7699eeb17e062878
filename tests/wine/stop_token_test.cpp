// Stop requests against waits that take a stop token, as the background tasks wait: every
// request must end its wait, however the two threads interleave.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

TEST(StopToken, EveryStopEndsAConditionWait) {
  for (int round = 0; round < 3000; ++round) {
    std::promise<void> returned;
    auto done = returned.get_future();
    std::jthread waiter([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::seconds(100), [] { return false; });
      returned.set_value();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    waiter.request_stop();
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // The waiter cannot be joined; end here instead of hanging in its destructor.
      std::printf("round %d: the wait did not end within 5 s of the stop\n", round);
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
}

}  // namespace
