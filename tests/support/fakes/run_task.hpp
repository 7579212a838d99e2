// Runs a task on the run time's workers and waits for its result on the test's thread.
#pragma once

#include <optional>

#include <boost/asio/use_future.hpp>

#include "util/async.hpp"

namespace tavrix::test {

namespace detail {
// co_spawn needs a default-constructible result; util::Result has none.
template <class T>
util::Task<std::optional<T>> as_optional(util::Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run_task(util::Runtime& runtime, util::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  } else {
    return std::move(*boost::asio::co_spawn(runtime.executor(), detail::as_optional(std::move(task)),
                                            boost::asio::use_future)
                          .get());
  }
}

}  // namespace tavrix::test
