#!/bin/sh
# Runs a command pinned to one processor (the first one it may use). The tsan
# preset runs its tests this way: oneTBB is not built with ThreadSanitizer, so
# the tool cannot see how the pool hands a task to a worker and would report
# every parallel loop body of ours as racing with the task's creator. On one
# processor the pool starts no worker and runs each loop on the calling
# thread, while the tests' own threads still interleave as before and every
# access of ours is checked.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
exec taskset -c "$cpu" "$@"
