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
// what the calling thread's heap holds free (each thread gives back its
// own); with glibc's malloc, the whole process's. Safe from any thread; it
// may take a few milliseconds.
void ReturnFreeMemory();

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_ALLOCATOR_H_
