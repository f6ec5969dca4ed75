#include "PasswordPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// The signals that end a program at a terminal; each would leave echo off if it struck during the prompt.
constexpr std::array<int, 4> kTerminating = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t gCaught = 0;

void Catch(int signal) { gCaught = signal; }

}  // namespace

PromptResult ReadPassword(const std::string& prompt, std::string* password) {
  password->clear();
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return PromptResult::kNoTerminal;
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return PromptResult::kNoTerminal;
  }

  // Caught (unless ignored, as in a background job) and blocked except while waiting for a key (ppoll), so a
  // signal cannot slip in between a check and a read.
  std::array<struct sigaction, kTerminating.size()> handlers{};
  struct sigaction catcher {};
  catcher.sa_handler = Catch;
  sigemptyset(&catcher.sa_mask);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigprocmask(SIG_BLOCK, nullptr, &before);
  for (size_t i = 0; i < kTerminating.size(); ++i) {
    sigaction(kTerminating[i], nullptr, &handlers[i]);
    if (handlers[i].sa_handler != SIG_IGN && sigismember(&before, kTerminating[i]) == 0) {
      sigaddset(&blocked, kTerminating[i]);
    }
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  gCaught = 0;
  for (size_t i = 0; i < kTerminating.size(); ++i) {
    if (sigismember(&blocked, kTerminating[i]) == 1) sigaction(kTerminating[i], &catcher, nullptr);
  }

  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)!::write(tty, prompt.data(), prompt.size());

  sigset_t waiting = before;
  for (const int signal : kTerminating) {
    if (sigismember(&blocked, signal) == 1) sigdelset(&waiting, signal);
  }
  PromptResult result = PromptResult::kEndOfInput;
  for (;;) {
    pollfd ready{tty, POLLIN, 0};
    if (gCaught == 0 && ::ppoll(&ready, 1, nullptr, &waiting) < 0 && errno != EINTR) break;
    if (gCaught != 0) {
      result = PromptResult::kInterrupted;
      break;
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c;
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) break;  // Ctrl-D, alone or after some characters: no Enter, no password
    if (c == '\n') {
      result = PromptResult::kTyped;
      break;
    }
    password->push_back(c);
  }

  ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  // A signal still pending lands in Catch, not in the default action, before the handlers go back.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  for (size_t i = 0; i < kTerminating.size(); ++i) sigaction(kTerminating[i], &handlers[i], nullptr);
  if (gCaught != 0) result = PromptResult::kInterrupted;
  if (result != PromptResult::kTyped) {
    std::fill(password->begin(), password->end(), '\0');
    password->clear();
  }
  return result;
}

int PromptSignal() { return gCaught; }

void EndWithPromptSignal() {
  const int signal = gCaught;
  if (signal == 0) return;
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}
