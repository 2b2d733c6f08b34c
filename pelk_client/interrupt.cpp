#include "pelk_client/interrupt.h"

#include <signal.h>

namespace pelk::client {
namespace {

std::atomic<bool> interrupted{false};
volatile sig_atomic_t caught_signal = 0;

void on_signal(int number) {
  caught_signal = number;
  interrupted.store(true, std::memory_order_relaxed);
}

struct sigaction previous_interrupt {};
struct sigaction previous_terminate {};

}  // namespace

InterruptCatcher::InterruptCatcher() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_interrupt);
  ::sigaction(SIGTERM, &action, &previous_terminate);
}

InterruptCatcher::~InterruptCatcher() {
  ::sigaction(SIGINT, &previous_interrupt, nullptr);
  ::sigaction(SIGTERM, &previous_terminate, nullptr);
}

const std::atomic<bool>& interrupt_flag() { return interrupted; }

int interrupt_signal() { return caught_signal; }

void end_by_interrupt_signal() {
  int number = caught_signal;
  if (number == 0) return;
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace pelk::client
