// Children started with CreateProcessW and followed by one thread each. Standard output and error
// are named pipes whose reading ends this process opens for overlapped reads, so that the one
// thread waits on the process handle and on both reads at once: the process's end is seen while
// a descendant still holds the pipes open, and what the child wrote before it ended (all of it is
// in the pipes by then) is read before its end is reported.
//
// Every child is put into one job object of this process that kills its processes when the last
// handle to it closes, which happens when this process ends, however it ends.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/win/console_tool_win.hpp"
#include "platform/win/spawn_win.hpp"
#include "platform/win/startup_entries_win.hpp"

namespace tavrix::platform {
namespace {

using win::system_error_text;

// Windows reports a process that has not ended with this exit code.
constexpr DWORD kStillActive = 259;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

// The job that ties children to this process's life; made once, never closed.
util::Result<HANDLE> owner_job() {
  static std::once_flag once;
  static HANDLE job = nullptr;
  static DWORD failure = 0;
  std::call_once(once, [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) {
      failure = ::GetLastError();
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      failure = ::GetLastError();
      ::CloseHandle(j);
      return;
    }
    job = j;
  });
  if (job == nullptr) return util::error(system_error_text(failure));
  return job;
}

// A pipe whose reading end (overlapped) stays here and whose writing end (inheritable) goes to
// the child.
struct PipePair {
  Handle read;
  Handle write;
};

util::Result<PipePair> make_pipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\tavrix-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  PipePair p;
  p.read.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  0, 65536, 0, nullptr));
  if (!p.read.valid()) return util::error(system_error_text(::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write.valid()) return util::error(system_error_text(::GetLastError()));
  return p;
}

// One output pipe: its overlapped read and the line splitting.
struct Reader {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  ChildEvent::Kind kind = ChildEvent::Kind::Stdout;
  bool pending = false;
  bool open = true;
  std::string partial;
  char buf[65536];

  template <class Emit>
  void feed(const char* data, std::size_t n, Emit& emit) {
    partial.append(data, n);
    std::size_t start = 0;
    for (;;) {
      auto nl = partial.find('\n', start);
      if (nl == std::string::npos) break;
      auto end = nl;
      if (end > start && partial[end - 1] == '\r') --end;
      emit(ChildEvent{kind, partial.substr(start, end - start), {}, {}});
      start = nl + 1;
    }
    partial.erase(0, start);
  }
  template <class Emit>
  void flush(Emit& emit) {
    if (partial.empty()) return;
    if (partial.back() == '\r') partial.pop_back();
    emit(ChildEvent{kind, std::move(partial), {}, {}});
    partial.clear();
  }
  template <class Emit>
  void finish(Emit& emit) {
    flush(emit);
    open = false;
    pending = false;
    pipe.reset();
  }
  // Starts the next read; a pipe that has ended is finished here.
  template <class Emit>
  void issue(Emit& emit) {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    if (::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return;
    }
    end_with(::GetLastError(), emit);
  }
  // Collects a finished read. Answers false while the read is still under way.
  template <class Emit>
  bool collect(Emit& emit) {
    DWORD n = 0;
    if (::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      pending = false;
      feed(buf, n, emit);
      return true;
    }
    const DWORD e = ::GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return false;
    pending = false;
    end_with(e, emit);
    return true;
  }
  template <class Emit>
  void end_with(DWORD e, Emit& emit) {
    // At a pipe's end Windows reports a broken pipe; both count as the end of the output.
    if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF && e != ERROR_PIPE_NOT_CONNECTED)
      emit(ChildEvent{ChildEvent::Kind::Error, "read failed: " + system_error_text(e), {}, {}});
    finish(emit);
  }
  // Reads everything that is in the pipe now (used once the child has ended: all it wrote is
  // there). A descendant may still write; what it writes later comes later.
  template <class Emit>
  void drain(Emit& emit) {
    while (open) {
      if (pending && !collect(emit)) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        // Bytes are there and the read under way takes them: wait for it.
        ::WaitForSingleObject(event.get(), INFINITE);
        continue;
      }
      if (open && !pending) issue(emit);
    }
  }
};

struct State {
  mutable std::mutex mu;
  Handle process;
  DWORD pid = 0;
  bool ended = false;
  std::optional<int> code;
};

class WinChild : public ChildProcess {
 public:
  explicit WinChild(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::uint32_t pid() const override { return s_->pid; }

  util::Status kill() override {
    std::lock_guard lock(s_->mu);
    if (s_->ended || ::WaitForSingleObject(s_->process.get(), 0) == WAIT_OBJECT_0)
      return util::error("the process has already ended");
    // Exit code 1: the way a terminated process is reported everywhere.
    if (!::TerminateProcess(s_->process.get(), 1)) return util::error(system_error_text(::GetLastError()));
    return {};
  }

  util::Status request_reload() override {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return util::error("the process has already ended");
    return util::error("Windows has no request to read the configuration again; restart the engine instead");
  }

  // Liveness as Windows tells it: the process opened by id for limited query access, alive while
  // its exit code reads STILL_ACTIVE (259). One that cannot be opened or queried counts as ended
  // with exit code 0. The id cannot name another process meanwhile: this object holds a handle.
  Status status() const override {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return {true, s_->code};
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s_->pid));
    DWORD code = 0;
    if (!h.valid() || !::GetExitCodeProcess(h.get(), &code)) return {true, 0};
    if (code == kStillActive) return {false, std::nullopt};
    return {true, static_cast<int>(code)};
  }

 private:
  std::shared_ptr<State> s_;
};

void follow(std::shared_ptr<State> s, Reader* out, Reader* err, ChildSink sink) {
  auto emit = [&sink](ChildEvent e) { sink(std::move(e)); };
  Reader* readers[2] = {out, err};
  for (Reader* r : readers) r->issue(emit);
  bool ended = false;
  while (!ended || out->open || err->open) {
    HANDLE waits[3];
    Reader* owners[3] = {nullptr, nullptr, nullptr};
    DWORD n = 0;
    // The process first: when it ended and output is waiting too, the end is handled first and
    // reads what is waiting before it is reported.
    if (!ended) waits[n++] = s->process.get();
    for (Reader* r : readers) {
      if (!r->open) continue;
      owners[n] = r;
      waits[n++] = r->event.get();
    }
    const DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w >= WAIT_OBJECT_0 + n) {
      emit(ChildEvent{ChildEvent::Kind::Error, "wait failed: " + system_error_text(::GetLastError()), {}, {}});
      break;
    }
    Reader* r = owners[w - WAIT_OBJECT_0];
    if (r == nullptr) {
      ended = true;
      DWORD code = 0;
      std::optional<int> reported;
      if (::GetExitCodeProcess(s->process.get(), &code)) reported = static_cast<int>(code);
      for (Reader* each : readers) {
        each->drain(emit);
        each->flush(emit);
      }
      {
        std::lock_guard lock(s->mu);
        s->ended = true;
        s->code = reported;
      }
      emit(ChildEvent::terminated(reported, std::nullopt));
      continue;
    }
    if (r->pending && !r->collect(emit)) continue;
    if (r->open && !r->pending) r->issue(emit);
  }
  // Reads still under way are cancelled before their buffers go.
  for (Reader* r : readers) {
    if (r->pending) {
      ::CancelIoEx(r->pipe.get(), &r->ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(r->pipe.get(), &r->ov, &ignored, TRUE);
    }
  }
  delete out;
  delete err;
  emit(ChildEvent{ChildEvent::Kind::Closed, {}, {}, {}});
}

std::wstring command_line(const ChildSpec& spec, const std::wstring& program) {
  // The program's own name is always quoted: unquoted, Windows would try the prefixes of a path
  // with blanks.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : spec.args) line += L" " + win::quote_command_argument(win::to_wide(a));
  return line;
}

}  // namespace

util::Result<std::shared_ptr<ChildProcess>> spawn_child(const ChildSpec& spec, ChildSink sink) {
  auto job = owner_job();
  if (!job.ok()) return util::error("cannot make the job that ends children with this process: " + job.error());
  auto out = make_pipe();
  if (!out.ok()) return util::error(out.error());
  auto err = make_pipe();
  if (!err.ok()) return util::error(err.error());
  Handle nul(win::open_null_device());
  if (!nul.valid()) return util::error(system_error_text(::GetLastError()));

  const std::wstring program = spec.program.wstring();
  // Suspended until it is in the job, so that whatever it starts is in the job too.
  auto created = win::create_process(program, command_line(spec, program),
                                     {nul.get(), out->write.get(), err->write.get()}, CREATE_SUSPENDED,
                                     spec.working_dir.wstring());
  if (!created.ok()) return util::error(created.error());
  Handle process(created->hProcess);
  Handle thread(created->hThread);
  if (!::AssignProcessToJobObject(*job, process.get())) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return util::error("cannot tie the child to this process: " + system_error_text(e));
  }
  // Our copies of the writing ends must go, or the reads never see the end.
  out->write.reset();
  err->write.reset();
  nul.reset();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return util::error(system_error_text(e));
  }

  auto state = std::make_shared<State>();
  state->pid = created->dwProcessId;
  state->process.reset(process.release());

  auto* out_reader = new Reader;
  auto* err_reader = new Reader;
  out_reader->kind = ChildEvent::Kind::Stdout;
  err_reader->kind = ChildEvent::Kind::Stderr;
  out_reader->pipe.reset(out->read.release());
  err_reader->pipe.reset(err->read.release());
  out_reader->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  err_reader->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!out_reader->event.valid() || !err_reader->event.valid()) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(state->process.get(), 1);
    delete out_reader;
    delete err_reader;
    return util::error(system_error_text(e));
  }
  std::thread(follow, state, out_reader, err_reader, std::move(sink)).detach();
  return std::shared_ptr<ChildProcess>(std::make_shared<WinChild>(std::move(state)));
}

std::filesystem::path executable_path(const std::filesystem::path& dir, const std::string& name) {
  return dir / (name + ".exe");
}

}  // namespace tavrix::platform
