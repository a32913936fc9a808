// Listings for the device tests: recorded ones from fixtures, as a stream
// for the parser alone, or served by a stand-in lsblk in front of PATH that
// remembers the arguments it was called with.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "devices/lsblk.h"
#include "devices/partitions.h"
#include "tests/support/support.h"

namespace test {

inline std::string fixture_text(const std::string &name)
{
    return read_file(std::string(LOADMEND_SOURCE_DIR) + "/tests/devices/fixtures/" + name);
}

// The text as a read-only stream; get() is nullptr when it cannot be opened.
class ListingStream {
  public:
    explicit ListingStream(std::string text)
        : text_(std::move(text)), file_(fmemopen(text_.data(), text_.size(), "r"))
    {
    }
    ~ListingStream()
    {
        if (file_)
            std::fclose(file_);
    }
    ListingStream(const ListingStream &) = delete;
    ListingStream &operator=(const ListingStream &) = delete;
    std::FILE *get() const { return file_; }

  private:
    std::string text_;
    std::FILE *file_;
};

// The table the parser makes of a listing.
inline PartitionTable table_of(const std::string &listing)
{
    PartitionTable table{};
    ListingStream in(listing);
    if (!in.get())
        ADD_FAILURE() << "fmemopen: " << std::strerror(errno);
    else
        read_lsblk_listing(in.get(), &table);
    return table;
}

class StandInLsblk {
  public:
    StandInLsblk() : path_(dir_.path())
    {
        write_stub(dir_.path(), "lsblk",
                   "printf '%s\\n' \"$*\" >> '" + dir_ / "args" +
                       "'\n"
                       "echo 'lsblk: chatter on stderr' >&2\n"
                       "exec cat '" +
                       dir_ / "listing" + "'\n");
        set_listing("");
    }
    void set_listing(const std::string &text) { write_file(dir_ / "listing", text); }
    void set_fixture(const std::string &name) { set_listing(fixture_text(name)); }
    // One line per call: the arguments as the shell passed them.
    std::string calls() const { return read_file(dir_ / "args"); }
    // Replaces the stand-in with another script body.
    void set_script(const std::string &body) { write_stub(dir_.path(), "lsblk", body); }
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
    PathPrefix path_;
};

} // namespace test
