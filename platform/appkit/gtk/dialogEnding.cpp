#include "platform/appkit/gtk/dialogEnding.h"

#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int signalCount = sizeof endingSignals / sizeof endingSignals[0];

// One dialog at a time per process: the state the handlers and sources share.
std::atomic<int> caughtSignal{0};
std::atomic<bool> lostDisplay{false};
int wake = -1;
struct sigaction previous[signalCount];
bool handling[signalCount];
guint signalSource = 0;
GSource* displayWatch = nullptr;
void (*endDialog)(gpointer) = nullptr;
gpointer endData = nullptr;
bool endCalled = false;
// Where a broken X connection leaves the dialog's loop for; live only while the loop runs on
// the thread that started it.
sigjmp_buf leaveLoop;
bool inLoop = false;
pthread_t loopThread;

void wakeLoop() {
  std::uint64_t one = 1;
  ssize_t ignored = write(wake, &one, sizeof one);
  (void)ignored;
}

void onSignal(int signal) {
  int saved = errno;
  int none = 0;
  caughtSignal.compare_exchange_strong(none, signal);
  wakeLoop();
  errno = saved;
}

void endNow() {
  if (endCalled || endDialog == nullptr) return;
  endCalled = true;
  endDialog(endData);
}

gboolean onWake(gint fd, GIOCondition, gpointer) {
  std::uint64_t count = 0;
  ssize_t ignored = read(fd, &count, sizeof count);
  (void)ignored;
  if (caughtSignal.load() != 0 || lostDisplay.load()) endNow();
  return G_SOURCE_CONTINUE;
}

// Xlib calls these from whatever call found the connection dead. Inside the dialog's loop the
// handler never returns into the toolkit: it leaves for the loop's caller, which draws nothing
// more. Outside it, returning (possible since libX11 1.7) replaces GDK's handler, which would
// end the process on the spot with nothing said.
int onXIOError(Display*) {
  lostDisplay = true;
  wakeLoop();
  if (inLoop && pthread_equal(pthread_self(), loopThread)) {
    inLoop = false;
    siglongjmp(leaveLoop, 1);
  }
  return 0;
}

void onXIOErrorExit(Display*, void*) {
  lostDisplay = true;
  wakeLoop();
}

// Looks for the connection's hang-up before GDK's own source runs at all in a loop iteration:
// its Wayland source ends the process on the first failed read or flush.
struct DisplayWatch {
  GSource source;
  int fd;
};

bool hungUp(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

gboolean watchPrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  if (hungUp(reinterpret_cast<DisplayWatch*>(source)->fd)) lostDisplay = true;
  return lostDisplay.load();
}

gboolean watchCheck(GSource* source) {
  if (hungUp(reinterpret_cast<DisplayWatch*>(source)->fd)) lostDisplay = true;
  return lostDisplay.load();
}

gboolean watchDispatch(GSource*, GSourceFunc, gpointer) {
  endNow();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs watchFuncs{watchPrepare, watchCheck, watchDispatch, nullptr, nullptr, nullptr};

}  // namespace

EndOnInterruption::EndOnInterruption() {
  caughtSignal = 0;
  lostDisplay = false;
  endDialog = nullptr;
  endCalled = false;
  if (wake < 0) wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < signalCount; ++i) {
    struct sigaction current {};
    handling[i] = false;
    if (sigaction(endingSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    handling[i] = sigaction(endingSignals[i], &action, &previous[i]) == 0;
  }
  // Before anything else of the loop: an ended dialog draws nothing more.
  signalSource = g_unix_fd_add_full(G_PRIORITY_HIGH, wake, G_IO_IN, onWake, nullptr, nullptr);
}

EndOnInterruption::~EndOnInterruption() {
  if (signalSource != 0) g_source_remove(signalSource);
  signalSource = 0;
  if (displayWatch != nullptr) {
    g_source_destroy(displayWatch);
    g_source_unref(displayWatch);
    displayWatch = nullptr;
  }
  endDialog = nullptr;
  if (caughtSignal.load() != 0) return;
  for (int i = 0; i < signalCount; ++i) {
    if (handling[i]) sigaction(endingSignals[i], &previous[i], nullptr);
  }
}

void EndOnInterruption::watchDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || displayWatch != nullptr) return;
  int fd = -1;
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* connection = gdk_x11_display_get_xdisplay(display);
    XSetIOErrorHandler(onXIOError);
    XSetIOErrorExitHandler(connection, onXIOErrorExit, nullptr);
    fd = ConnectionNumber(connection);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  }
  if (fd < 0) return;
  displayWatch = g_source_new(&watchFuncs, sizeof(DisplayWatch));
  reinterpret_cast<DisplayWatch*>(displayWatch)->fd = fd;
  g_source_add_unix_fd(displayWatch, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(displayWatch, G_PRIORITY_HIGH);
  g_source_attach(displayWatch, nullptr);
}

void EndOnInterruption::whenInterrupted(void (*end)(gpointer), gpointer data) {
  endDialog = end;
  endData = data;
  if (caughtSignal.load() != 0 || lostDisplay.load()) wakeLoop();
}

gint EndOnInterruption::run(gint (*loop)(gpointer), gpointer dialog) {
  if (interrupted() || displayLost()) return GTK_RESPONSE_NONE;
  loopThread = pthread_self();
  if (sigsetjmp(leaveLoop, 1) != 0) return GTK_RESPONSE_NONE;
  inLoop = true;
  gint response = loop(dialog);
  inLoop = false;
  return response;
}

bool EndOnInterruption::interrupted() const {
  return caughtSignal.load() != 0;
}

bool EndOnInterruption::displayLost() const {
  return lostDisplay.load();
}
