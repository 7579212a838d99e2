/*
 * Runs a callable on a new pthread with the requested stack size and blocks until it ends, passing
 * the work in and its result out through one Job on the caller's stack.
 */
#include <pthread.h>

#include <cstring>

#include "platform/own_thread.hpp"

namespace tavrix::platform {
namespace {

struct Job {
  const std::function<void()>* work;
  ThreadRun result;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result = detail::run_catching(*job->work);
  return nullptr;
}

}  // namespace

ThreadRun run_on_own_thread(std::size_t stack_size, const std::function<void()>& work) {
  Job job{&work, {}};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return {ThreadRun::Outcome::NotStarted, std::strerror(rc)};
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {ThreadRun::Outcome::NotStarted, std::strerror(rc)};
  // `job` and `work` belong to this call, so returning before the thread ends would leave it with
  // dangling pointers.
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace tavrix::platform
