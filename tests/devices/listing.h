// A stand-in lsblk in front of PATH that prints whatever listing the test
// sets, and remembers the arguments it was called with.
#pragma once

#include <string>

#include "devices/partitions.h"
#include "tests/support/support.h"

namespace test {

inline std::string fixture_text(const std::string &name)
{
    return read_file(std::string(LOADMEND_SOURCE_DIR) + "/tests/devices/fixtures/" + name);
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
