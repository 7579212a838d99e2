// A thread of the C runtime (_beginthreadex) with the stack reserved at the size asked for.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstring>

#include "platform/own_thread.hpp"
#include "platform/win/console_tool_win.hpp"

namespace tavrix::platform {
namespace {

// Lives on the stack of run_on_own_thread, which waits for the thread without a time limit, so the
// pointer stays valid while the thread uses it.
struct Job {
  const std::function<void()>* work;
  ThreadRun result;
};

unsigned __stdcall thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result = detail::run_catching(*job->work);
  return 0;
}

}  // namespace

ThreadRun run_on_own_thread(std::size_t stack_size, const std::function<void()>& work) {
  // The runtime takes the size as a 32-bit unsigned; without this check 0x100000000 would be cut
  // to 0, which asks for the default size.
  if (stack_size > 0xFFFFFFFFu) return {ThreadRun::Outcome::NotStarted, "the stack size is too large"};
  Job job{&work, {}};
  ::SetLastError(0);
  const auto raw = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), &thread_main, &job,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (raw == 0) {
    const DWORD e = ::GetLastError();
    // The last error was cleared before the call, so a nonzero code comes from it; otherwise errno
    // holds the reason.
    return {ThreadRun::Outcome::NotStarted, e != 0 ? win::system_error_text(e) : std::strerror(errno)};
  }
  auto thread = reinterpret_cast<HANDLE>(raw);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return job.result;
}

}  // namespace tavrix::platform
