// Watches a region of the X screen and reports when it changes: the footprint benchmark's way to
// time "first content" and "fully drawn" of a window the same way for any program.
//
//   footprint_frame_watch X Y W H SETTLE_MS MAX_MS
//
// Prints "ready" once it watches, then one line per change: the CLOCK_MONOTONIC time in
// nanoseconds and the number of distinct colours in the region (capped at 64). It ends when the
// region has shown content (3 or more colours) and then not changed for SETTLE_MS, or after MAX_MS.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s X Y W H SETTLE_MS MAX_MS\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3])), h = static_cast<unsigned>(std::atoi(argv[4]));
  const std::int64_t settle = std::atoll(argv[5]) * 1'000'000, limit = std::atoll(argv[6]) * 1'000'000;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &shm, w, h);
  if (img == nullptr) {
    std::fprintf(stderr, "no shared-memory images\n");
    return 1;
  }
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach

  const std::int64_t start = now_ns();
  std::uint64_t last_hash = 0;
  bool first = true, content = false;
  std::int64_t last_change = start;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::uint32_t> colours;
  for (;;) {
    XShmGetImage(dpy, root, img, x, y, AllPlanes);
    const std::int64_t t = now_ns();
    std::uint64_t hash = 1469598103934665603ull;
    colours.clear();
    for (unsigned row = 0; row < h; ++row) {
      const auto* px = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::size_t>(row) * img->bytes_per_line);
      for (unsigned col = 0; col < w; ++col) {
        const std::uint32_t v = px[col] & 0xffffffu;
        hash = (hash ^ v) * 1099511628211ull;
        if (colours.size() < 64 && (col % 3 == 0) && std::find(colours.begin(), colours.end(), v) == colours.end())
          colours.push_back(v);
      }
    }
    if (first || hash != last_hash) {
      first = false;
      last_hash = hash;
      last_change = t;
      if (colours.size() >= 3) content = true;
      std::printf("%lld %zu\n", static_cast<long long>(t), colours.size());
      std::fflush(stdout);
    }
    if ((content && t - last_change >= settle) || t - start >= limit) break;
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  return 0;
}
