// Signal handling. Handlers only record what arrived; the action (message,
// interrupted flag, end of run) is taken at the next safe point, in
// poll_signals(), which every loop that may block or run long calls.
#pragma once

#include <csignal>
#include <pthread.h>

// Set when an interrupt arrived during creation or extraction; the pass
// stops at its next safe point.
extern volatile sig_atomic_t interrupted;

// Names of signals for messages ("SIGINT"), or nullptr.
const char* signal_name(int sig);

// Start-up signal set-up; also sets the background flag.
void install_signals();

// Act on signals that arrived since the last call.
void poll_signals();
// Whether a signal waits to be acted on by the next poll_signals().
bool signals_pending();

// The two handlers' actions, as run at a safe point.
void interrupt_action(int sig);
void fatal_action(int sig);

// Interrupt and quit dispositions for other Parts.
struct saved_interrupts {
    struct sigaction intr, quit;
};
saved_interrupts save_interrupt_handlers();             // the interrupt and quit dispositions
void restore_interrupt_handlers(const saved_interrupts& saved);  // put them back
void set_interrupts_fatal();           // during questions: both end the run
void ignore_interrupts();              // while a child command runs
void catch_interrupts();               // interrupt handler for both unless ignored

// Hold interrupt and quit for a critical step (restore of one entry), then
// release them; what arrived meanwhile acts at release. Signals that end
// the run act at once even then.
void hold_interrupts();
void release_interrupts();
// Start a thread that takes no signal but the faults: every one is acted
// on by the main thread. Returns what pthread_create returned (0 when the
// thread runs).
int start_worker_thread(pthread_t* thread, void* (*body)(void*), void* arg);
// In a child process about to run another program: no signal, pending or
// arriving, is ever acted on (they are the parent's). Returns nothing.
void leave_signals_to_parent();
