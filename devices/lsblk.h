// The lsblk listing parser: text in, table out. It needs no toolkit, so the
// fuzzer and the tests link it alone.
#pragma once

#include <cstddef>
#include <cstdio>

#include "devices/partitions.h"

// Copies the quoted value of key="..." from a listing line into dest, cut at
// width - 1 bytes and terminated. Returns false, leaving dest as it was, when
// the key is missing or its value has no closing quote.
bool extract_field(const char *line, const char *key, char *dest, std::size_t width);

// Fills record from one listing line; false when the line names no device.
bool parse_lsblk_line(const char *line, PartitionRecord *record);

// Replaces *table with the named lines of an `lsblk --pairs` listing, read
// in pieces of at most 1023 bytes. The line past a full table is dropped and
// nothing more is read. Returns table->count.
int read_lsblk_listing(std::FILE *in, PartitionTable *table);

// One of the nine Linux file system types, compared exactly.
bool is_linux_fs(const char *fstype);
