#pragma once
// The service's use of the C allocator: few arenas, and the memory that
// start-up freed given back. The service mostly waits, on a handful of
// threads whose requests seldom overlap, so an arena per thread would hold
// pages for work that comes rarely.
namespace velmora::kb::bootstrap {

// At most two malloc arenas from now on; called before the threads start.
void LimitMallocArenas();
// Gives the pages that are free in the allocator's heaps back to the system.
void ReturnFreedMemory();

}  // namespace velmora::kb::bootstrap
