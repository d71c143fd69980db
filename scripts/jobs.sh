#!/usr/bin/env bash
# Prints how many compile jobs fit this machine: one per core, but no more
# than one per 2.5 GB of memory (a Beast translation unit takes about 2 GB).
cores=$(nproc)
mem_kb=$(awk '/MemTotal/ {print $2}' /proc/meminfo)
by_mem=$(( mem_kb / 2621440 ))
[ "$by_mem" -lt 1 ] && by_mem=1
[ "$by_mem" -lt "$cores" ] && echo "$by_mem" || echo "$cores"
