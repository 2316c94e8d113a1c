#pragma once
// How many processors this process may run on: its CPU affinity mask (taskset and cgroup
// cpusets narrow it), else the machine's count; at least 1.
namespace sys {

int processorCount();

}  // namespace sys
