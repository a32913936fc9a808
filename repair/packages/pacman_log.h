// The target's /var/log/pacman.log: whether its last transaction was cut
// short, and what it had done by then.
#pragma once

#include <string_view>

#include "repair/packages/local_db.h"

inline constexpr char PACMAN_LOG[] = "/var/log/pacman.log";
inline constexpr int MAX_TRANSACTION_PACKAGES = 512;
inline constexpr std::size_t LOG_STAMP_SIZE = 40;
inline constexpr std::size_t LOG_COMMAND_SIZE = 256;

enum class PackageAction { installed, reinstalled, upgraded, downgraded, removed };

// One package the transaction had finished, with the version it left.
struct TransactionPackage {
    char name[PACKAGE_NAME_SIZE];
    char version[PACKAGE_VERSION_SIZE]; // the new one; the old one for removed
    PackageAction action;
};

struct LastTransaction {
    bool log_read;    // the log was there and could be read
    bool interrupted; // its last "transaction started" has no "transaction completed" after it
    bool failed;      // pacman itself gave up ("transaction failed"), else it just stopped
    bool upgrade;     // it upgraded packages, or its command was a system upgrade
    char started[LOG_STAMP_SIZE];   // the time stamp of "transaction started", brackets removed
    long long started_at;           // the same in seconds since the epoch; 0 without a zone
    char command[LOG_COMMAND_SIZE]; // "pacman -Syu": what pacman logged it ran, may be empty
    TransactionPackage packages[MAX_TRANSACTION_PACKAGES]; // in the log's order
    int count;
    int more; // finished packages beyond the table
};

// Reads the end of the target's pacman.log (resolved inside it).
void read_last_transaction(const char *root, LastTransaction *out);
// The same from the log's text; NUL bytes, which a log cut short by a
// crash holds, end a line.
void parse_last_transaction(std::string_view log, LastTransaction *out);

// Posts one line on the last transaction when it was cut short: "  pacman's
// last transaction was cut short (started STAMP by 'COMMAND'): it had
// finished N packages."; nothing otherwise.
void log_transaction(const LastTransaction &tx);

// Seconds since the epoch of a stamp as pacman 5.1 and later write it
// ("2024-06-02T09:00:30+0200"), or 0 for any other.
long long parse_log_stamp(std::string_view stamp);

// Whether the interrupted transaction had finished a package of that name.
bool in_interrupted_transaction(const LastTransaction &tx, const char *name);
