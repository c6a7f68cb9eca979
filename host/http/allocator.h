// The process's allocator, as the host tunes and uses it: mimalloc when the
// build links it (TARN_WITH_MIMALLOC), glibc's malloc otherwise (the
// sanitizer builds).
#ifndef TARN_HOST_HTTP_ALLOCATOR_H_
#define TARN_HOST_HTTP_ALLOCATOR_H_

namespace tarn::host::http {

// Makes the allocator hand pages it no longer uses back to the system at
// once rather than after a delay, so that memory a large request took is
// returned soon after it. Call once at start-up, before other threads run.
void TuneAllocator();

// Gives the allocator's free memory back to the system now: with mimalloc,
// what the calling thread's heap holds free; with glibc's malloc, the whole
// process's. It may take a few milliseconds. With mimalloc, safe from any
// thread at any time; with glibc's malloc, from one thread at a time (when a
// sanitizer stands in for malloc, glibc's trim is not safe from several at
// once).
void ReturnFreeMemory();

// True when free memory is held per thread (mimalloc's heaps), so that each
// thread gives back its own; false when one ReturnFreeMemory gives back the
// whole process's.
bool FreeMemoryIsPerThread();

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_ALLOCATOR_H_
