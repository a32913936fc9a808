// A qemu guest that plays the live system, for the tests that need what this
// machine's kernel lacks: device-mapper (LUKS, LVM) and real EFI variables.
// guest.sh builds its Debian root once; the first start boots it and saves
// the booted, paused machine, and every later start restores that in
// seconds. Each run writes to its own temporary overlay of the root, gets its
// own copy of the variable store, and talks to qemu-guest-agent.
#pragma once

#include <string>
#include <vector>

namespace guest {

// Why no guest can start here, or "" when one can. Builds the guest's image
// on first use (minutes); says why when it cannot be built (no root, no
// qemu or OVMF, the packages not to be had).
std::string need_guest();

struct Options {
    // Host image files, raw or qcow2, attached in order as virtio disks; the
    // guest's names for them are in Guest::disks().
    std::vector<std::string> disks;
    // Host directories, each mounted read-only at the same path in the
    // guest, so a build tree's programs run there under their own names.
    std::vector<std::string> shares;
    // The variable store the firmware uses and writes, kept after stop();
    // "" for one of the run's own. A missing file starts as an empty store.
    // A restore fills it with the saved machine's variables first, so
    // reusing one with cold or firmware_only is what keeps its entries.
    std::string vars;
    // Boot the kernel anew (a minute) instead of restoring the saved state.
    bool cold = false;
    // No kernel and no agent: the firmware boots from the disks by its boot
    // entries, for checks on console() and firmware_log().
    bool firmware_only = false;
};

struct Result {
    int status = -1; // exit code, 128 + signal, -1 when it did not finish
    std::string out;
    std::string err;
    std::string problem; // why it did not finish (timeout, agent), or ""
    bool ok() const { return status == 0; }
};

// How long the last start took, in seconds; 0 for what it did not do.
struct Timings {
    double image = 0; // guest.sh build (the cached case too)
    double save = 0;  // the cold boot and save of the state, once per cache
    double start = 0; // from starting qemu until the guest answers
    double ready = 0; // start plus the clock, the disks and the shares
};

class Guest {
  public:
    Guest() = default;
    ~Guest();
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    // false with error() set when it could not start.
    bool start(const Options &options);
    const std::string &error() const { return error_; }
    bool running() const { return pid_ > 0; }

    // Runs command with /bin/sh -c as root in the guest, input on its
    // standard input.
    Result run(const std::string &command, const std::string &input = "", int timeout_s = 300);
    // Copies a file or a tree (cp -a) between the host and the guest.
    bool copy_in(const std::string &host_path, const std::string &guest_path);
    bool copy_out(const std::string &guest_path, const std::string &host_path);
    // Starts Xvfb in the guest, once; returns the DISPLAY value, or "".
    std::string display();

    // The guest's device of each of Options::disks ("/dev/vdb").
    const std::vector<std::string> &disks() const { return disks_; }
    const std::string &vars() const { return vars_; }
    // The serial console and the firmware's debug port so far.
    std::string console() const;
    std::string firmware_log() const;
    // Waits until text shows on the console or the firmware log.
    bool wait_for_output(const std::string &text, int timeout_s);
    const Timings &timings() const { return timings_; }

    // Flushes the guest's writes and ends qemu; the disks and the variable
    // store stay, the run's files go. Also done on destruction.
    void stop();

    // What the failure messages show: the error, and the console's tail.
    std::string report() const;

  private:
    bool fail(const std::string &why);
    bool connect_agent(int timeout_s);
    bool prepare();

    std::string error_;
    std::string run_dir_;
    std::string vars_;
    std::vector<std::string> disks_;
    std::string display_;
    Options options_;
    Timings timings_;
    int pid_ = -1;
    int qmp_fd_ = -1;
    int agent_fd_ = -1;
    std::string qmp_buf_;
    std::string agent_buf_;
    int copies_ = 0;
};

} // namespace guest
