// One row of the block device list and the fixed table of them.
#pragma once

inline constexpr int MAX_PARTITIONS = 64;

struct PartitionRecord {
    char name[128];
    char size[32];
    char fstype[64];
    char label[128];
    char mountpoint[128];
    int is_whole_disk;
};

struct PartitionTable {
    PartitionRecord parts[MAX_PARTITIONS];
    int count;
};
