// Leaving the memory group's shared ledger when the interpreter shuts its threads down, which a
// multiprocessing worker does before it ends by _exit and so never runs the C exit handlers.
#pragma once

namespace rozude::py {

// In a process with a memory group that sets a limit, has threading call the ledger's leave when
// the interpreter shuts down (its hook for callbacks run before threads are joined; the list is
// kept by forked children). Never fails: without the hook, segments that a worker leaves behind
// are swept by the next process to join. Elsewhere it does nothing, at no cost.
void leave_ledgers_at_shutdown();

}  // namespace rozude::py
