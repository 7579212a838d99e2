// Runs a task on the run time's workers and waits for its result on the test's thread.
#pragma once

#include <boost/asio/use_future.hpp>

#include "util/async.hpp"

namespace tavrix::test {

template <class T>
T run_task(util::Runtime& runtime, util::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace tavrix::test
