// How much memory the machine has, for refusing sizes that cannot be allocated before
// trying, and for stopping work that would outgrow what is available.
#pragma once

#include <cstddef>
#include <string>

namespace fenlo {

// The physical memory of the machine in bytes (0 when unknown).
std::size_t physical_memory();

// The memory available to new allocations without swapping, in bytes: MemAvailable of
// /proc/meminfo, or the physical memory when that cannot be read.
std::size_t available_memory();

// What this process can still allocate: the available memory, or less when the process's
// address-space limit (RLIMIT_AS) leaves less room than that.
std::size_t available_memory_for_process();

// Gives memory the process has freed back to the system, where the allocator keeps it
// otherwise (after a large computation was abandoned, say).
void return_free_memory();

// "1.5 GiB", "12 MiB": a byte count for messages.
std::string memory_text(double bytes);

}  // namespace fenlo
