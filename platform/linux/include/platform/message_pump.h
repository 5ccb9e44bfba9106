// Below the seam: how another event loop (the class-library layer's Qt loop) drives a thread's
// message queue. Not part of the Windows API.
//
// A thread that runs a foreign event loop instead of GetMessageA installs a wake hook; the hook
// tells the foreign loop that messages wait, and the foreign loop then calls
// DispatchPendingMessages on the thread that owns the queue.
#pragma once

#include <functional>

namespace qplat {

// Installs (or, with an empty function, removes) the wake hook of the calling thread's queue.
// The hook is called on ANY thread, without platform locks held, each time a message is posted
// or sent to that queue (also WM_QUIT). It must be quick, must not block and must not call back
// into the platform's message functions; posting an event to the foreign loop is its purpose.
// Calls already under way when the hook is replaced may still reach the old hook, so what it
// refers to must outlive its replacement (or be shared). If messages already wait when a hook is
// installed, it is called once at once (on the calling thread), so no wake-up is lost.
void SetQueueWakeHook(std::function<void()> hook);

// On the calling thread, without waiting: handles every message sent to it by other threads,
// then dispatches (as DispatchMessageA does) the posted messages that were queued when it began
// (messages posted meanwhile wait for the next call, so a handler that posts again cannot keep
// it going forever). Sent messages that arrive meanwhile are handled too. Returns true when
// WM_QUIT (PostQuitMessage) was pending once those messages were dispatched; it is then taken
// from the queue and its exit code stored in *quitCode if given. Messages posted later stay
// queued. A thread that has been terminated freezes here like in any platform call.
bool DispatchPendingMessages(int* quitCode = nullptr);

}  // namespace qplat
