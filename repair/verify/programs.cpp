/*
 * Tries the target's own init and shell inside the chroot at MOUNT_ROOT and records the results as
 * findings. check_init settles on systemd where it is installed; otherwise it reads the headers of
 * /sbin/init through program_kind, which decides between looking up an interpreter and a trial
 * load, and then tries the shell. A path is resolved within the target before it is run, and the
 * first line a failed command printed goes into its finding. The last two checks run nothing: they
 * turn results already in RepairRun into findings and may replace the text in f->first.
 */
#include "repair/verify/programs.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "exec/exec.h"
#include "exec/pipe.h"
#include "loadmend.h"
#include "repair/target/target_path.h"

namespace {

// Also bounds one fgets piece. The why buffers add 4 bytes, enough for " (", 255 characters, ")"
// and the ending NUL.
constexpr std::size_t OUTPUT_SIZE = 256;

// Runs command (already quoted) in the chroot without logging it; out gets
// the first line it printed, with anything that could break the log line
// replaced. Returns the exit code.
int run_in_chroot(const char *command, char *out, std::size_t size)
{
    out[0] = '\0';
    char line[COMMAND_SIZE];
    std::size_t n = format_text(line, sizeof line, "chroot %s %s 2>&1", MOUNT_ROOT, command);
    // A length that reaches the end of the buffer counts as cut short, so a truncated command
    // never gets to the shell.
    if (n >= sizeof line - 1)
        return -1;
    CommandPipe pipe(line);
    if (!pipe.fp)
        return -1;
    char piece[OUTPUT_SIZE];
    bool first = true;
    // Reads on to the end after the first line is kept: closing the pipe early could kill the
    // command with SIGPIPE and change the exit code that the checks judge by.
    while (std::fgets(piece, sizeof piece, pipe.fp)) {
        if (!first)
            continue;
        first = false;
        piece[std::strcspn(piece, "\n")] = '\0';
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into question marks.
        for (char *p = piece; *p; ++p)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
                *p = '?';
        format_text(out, size, "%s", piece);
    }
    return pipe.close();
}

// " (what it said)" when it said something.
void said(const char *output, char *out, std::size_t size)
{
    if (output[0])
        format_text(out, size, " (%s)", output);
    else
        out[0] = '\0';
}

// On success the caller has two names for the file: at->live to open it from outside, at->inside
// to name it in a chroot command or a finding.
bool regular_in_target(const char *path, TargetPath *at)
{
    return resolve_in_target(MOUNT_ROOT, path, false, at) && at->kind == PathKind::regular &&
           !live_directory_of(at->inside);
}

void check_shell(Findings *f)
{
    TargetPath sh;
    if (!regular_in_target("/bin/sh", &sh)) {
        found_problem(f, "the target has no /bin/sh: its init scripts cannot run");
        return;
    }
    char output[OUTPUT_SIZE], why[OUTPUT_SIZE + 4];
    // Exit code 0 takes more than the file being there: the shell has to load with its libraries
    // and carry out a command.
    int rc = run_in_chroot("/bin/sh -c 'exit 0'", output, sizeof output);
    said(output, why, sizeof why);
    if (rc == 0)
        found_ok("/bin/sh runs in the chroot");
    else
        found_problem(f,
                      "/bin/sh does not run in the chroot (exit %d)%s: the system will stop at "
                      "its first script",
                      rc, why);
}

} // namespace

// interpreter is emptied before anything can fail, so size must be at least 1. An elf result with
// an empty interpreter means that no PT_INTERP header was found among those read.
ProgramKind program_kind(const char *live, char *interpreter, std::size_t size)
{
    interpreter[0] = '\0';
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO.
    int fd = open(live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ProgramKind::other;
    // One byte is left unread and stays zero, so the string functions below stop inside head
    // whatever the file holds.
    unsigned char head[256] = {};
    ssize_t got = pread(fd, head, sizeof head - 1, 0);
    ProgramKind kind = ProgramKind::other;
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        const char *p = reinterpret_cast<const char *>(head) + 2;
        p += std::strspn(p, " \t");
        std::size_t n = std::strcspn(p, " \t\n");
        // A blank or newline must follow the name within the bytes read; a NUL there could mean
        // that the name was cut off. "#!/bin/sh\n" gives n = 7 and "/bin/sh".
        if (n > 0 && n < size && p[n] != '\0') {
            std::memcpy(interpreter, p, n);
            interpreter[n] = '\0';
            kind = ProgramKind::script;
        }
    } else if (got >= static_cast<ssize_t>(sizeof(Elf64_Ehdr)) &&
               std::memcmp(head, ELFMAG, SELFMAG) == 0 && head[EI_CLASS] == ELFCLASS64 &&
               head[EI_DATA] == ELFDATA2LSB) {
        Elf64_Ehdr eh;
        // Copied out because head, a byte array, need not be aligned for an Elf64_Ehdr.
        std::memcpy(&eh, head, sizeof eh);
        kind = ProgramKind::elf;
        // The cap of 64 bounds the reads when a damaged header claims thousands of entries.
        for (int i = 0; i < eh.e_phnum && i < 64; ++i) {
            Elf64_Phdr ph;
            off_t at = static_cast<off_t>(eh.e_phoff + static_cast<Elf64_Off>(i) * eh.e_phentsize);
            if (eh.e_phentsize < sizeof ph || pread(fd, &ph, sizeof ph, at) != sizeof ph) {
                kind = ProgramKind::other; // cut short before its headers end
                break;
            }
            if (ph.p_type != PT_INTERP)
                continue;
            // p_filesz counts the ending NUL: "/lib64/ld-linux-x86-64.so.2" has 27 characters and
            // a size of 28. Below 2 there is no name at all.
            if (ph.p_filesz < 2 || ph.p_filesz >= size ||
                pread(fd, interpreter, ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
                    static_cast<ssize_t>(ph.p_filesz)) {
                // The failed read may have left part of a name behind.
                interpreter[0] = '\0';
                kind = ProgramKind::other;
                break;
            }
            // Ends the string even if the file's own last byte is not NUL.
            interpreter[ph.p_filesz - 1] = '\0';
            break;
        }
    }
    close(fd);
    return kind;
}

void check_init(Findings *f)
{
    char output[OUTPUT_SIZE], why[OUTPUT_SIZE + 4];
    TargetPath init;
    // Whether systemd runs or fails, its result ends the check, so /sbin/init and the shell are
    // tried only on a target without it.
    if (regular_in_target("/usr/lib/systemd/systemd", &init)) {
        int rc = run_in_chroot("/usr/lib/systemd/systemd --version", output, sizeof output);
        if (rc == 0) {
            found_ok("/usr/lib/systemd/systemd runs in the chroot: %s",
                     output[0] ? output : "it printed no version");
            return;
        }
        said(output, why, sizeof why);
        found_problem(f,
                      "/usr/lib/systemd/systemd does not run in the chroot (exit %d)%s: the "
                      "system will stop before its first service",
                      rc, why);
        return;
    }
    if (!regular_in_target("/sbin/init", &init)) {
        found_problem(f, "the target has neither /usr/lib/systemd/systemd nor /sbin/init: the "
                         "kernel will find no init to start");
        return;
    }
    char interpreter[TARGET_PATH_SIZE];
    ProgramKind kind = program_kind(init.live, interpreter, sizeof interpreter);
    TargetPath interp;
    if (kind == ProgramKind::other) {
        found_problem(f,
                      "/sbin/init (%s) is neither a whole program nor a script: the kernel "
                      "cannot start it",
                      init.inside);
    } else if (kind == ProgramKind::script) {
        // A script's interpreter is looked up but not run here; /bin/sh gets its trial in
        // check_shell below.
        if (regular_in_target(interpreter, &interp))
            found_ok("/sbin/init is a script for %s", interpreter);
        else
            found_problem(f,
                          "/sbin/init is a script for %s, which the target lacks: the kernel "
                          "cannot start it",
                          interpreter);
    } else if (!interpreter[0]) {
        // With no interpreter named there are no libraries to try, so the headers alone decide.
        found_ok("/sbin/init (%s) is a static program", init.inside);
    } else if (!regular_in_target(interpreter, &interp)) {
        found_problem(f,
                      "/sbin/init (%s) needs %s, which the target lacks: the kernel cannot "
                      "start it",
                      init.inside, interpreter);
    } else {
        // The loader maps every library init needs and runs nothing of it.
        PathWord loader(interp.inside), program(init.inside);
        char command[COMMAND_SIZE];
        format_text(command, sizeof command, "%s --list %s", loader.text, program.text);
        int rc = loader.ok && program.ok ? run_in_chroot(command, output, sizeof output) : -1;
        said(output, why, sizeof why);
        if (rc == 0)
            found_ok("/sbin/init (%s) loads with its libraries in the chroot", init.inside);
        else
            found_problem(f,
                          "/sbin/init (%s) does not load in the chroot (exit %d)%s: the "
                          "kernel cannot start it",
                          init.inside, rc, why);
    }
    // Reached whatever was found about /sbin/init, so one pass can report both a broken init and a
    // broken shell.
    check_shell(f);
}

// Says nothing when the packages were not checked or none was damaged; an OK line appears only
// after an actual mend.
void check_damaged_packages(Findings *f, const RepairRun *run)
{
    const auto &p = run->packages;
    if (!p.checked || p.damaged == 0)
        return;
    if (p.still == 0) {
        found_ok("every package the update left damaged is whole again: %s", p.names);
        return;
    }
    found_problem(f, "%s: see the [DAMAGED] lines above", p.still_text);
    // The root of what else fails: it names the verdict.
    format_text(f->first, sizeof f->first, "%s", p.still_text);
}

void check_space_left(Findings *f, const RepairRun *run)
{
    // An empty text means that no file system ran out of room.
    if (!run->space.full[0])
        return;
    found_problem(f, "%s", run->space.full);
    // check_damaged_packages writes f->first only when still is not 0, and this only when it is 0,
    // so neither overwrites the other's verdict in whichever order they are called.
    if (run->packages.still == 0)
        format_text(f->first, sizeof f->first, "%s", run->space.full);
}
