/*
 * Picks mimalloc or glibc's malloc at build time; under glibc the tuning step does nothing, so
 * giving memory back on demand rests on ReturnFreeMemory's malloc_trim.
 */
#include "host/http/allocator.h"

#if TARN_WITH_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace tarn::host::http {

void TuneAllocator() {
#if TARN_WITH_MIMALLOC
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  mi_option_enable(mi_option_page_reset);
#endif
}

bool FreeMemoryIsPerThread() {
#if TARN_WITH_MIMALLOC
  return true;
#else
  return false;
#endif
}

void ReturnFreeMemory() {
#if TARN_WITH_MIMALLOC
  mi_collect(true);
#else
  malloc_trim(0);
#endif
}

}  // namespace tarn::host::http
