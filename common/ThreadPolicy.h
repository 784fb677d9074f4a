#pragma once

// Scheduling of the threads that carry recorded data from one to the next.
namespace threadpolicy {

// Marks the calling thread as a batch thread: when another thread wakes it,
// it does not preempt the waker but runs once the waker waits or on another
// core. A hand-off of a block then costs one switch instead of two (the
// waker is otherwise switched out and back before it reaches its own wait).
// Its share of the processor is unchanged. False when the system refuses.
bool runAsBatchThread();

}  // namespace threadpolicy
