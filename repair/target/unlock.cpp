// Opening the target's LUKS partitions and the volume groups inside them.
#include "repair/target/unlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/exec.h"
#include "exec/pipe.h"
#include "log/post.h"
#include "repair/target/fstab.h"
#include "repair/target/layout.h"
#include "repair/target/luks_header.h"
#include "repair/target/partition_info.h"
#include "repair/target/record.h"
#include "repair/target/target_path.h"

namespace {

// cryptsetup's exit code for a passphrase that opens no key slot.
constexpr int WRONG_PASSPHRASE = 2;
// Volumes after the sixteenth are still logged by query_words, but choose_root_volume does not
// consider them.
constexpr int MAX_VOLUMES = 16;

// The passphrase buffer, wiped however the scope is left.
struct Secret {
    char text[PASSPHRASE_SIZE];
    Secret() { explicit_bzero(text, sizeof text); }
    // explicit_bzero, because a compiler may drop a plain memset of a buffer whose life is about
    // to end.
    ~Secret() { explicit_bzero(text, sizeof text); }
    // With copying ruled out, passing a Secret by value cannot spread the passphrase to a second
    // buffer.
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
};

// The sysfs directory of a block device, "/sys/dev/block/254:0".
bool sysfs_dir(const char *device, char *out, std::size_t size)
{
    struct stat st;
    // stat follows links, so a name under /dev/mapper or /dev/disk gives the numbers of the node
    // behind it. A regular file or a directory is refused.
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    format_text(out, size, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    return true;
}

bool read_line(const char *path, char *out, std::size_t size)
{
    // Set first, so that out is a valid empty string when the file cannot be opened or holds
    // nothing.
    out[0] = '\0';
    std::FILE *fp = std::fopen(path, "re");
    if (!fp)
        return false;
    bool ok = std::fgets(out, static_cast<int>(size), fp) != nullptr;
    std::fclose(fp);
    out[std::strcspn(out, "\n")] = '\0';
    return ok;
}

// Whether something holds the device open in the device mapper (an
// active logical volume on a physical volume).
bool has_holders(const char *device)
{
    char dir[PATH_MAX], holders[PATH_MAX];
    if (!sysfs_dir(device, dir, sizeof dir))
        return false;
    format_text(holders, sizeof holders, "%s/holders", dir);
    DIR *d = opendir(holders);
    bool any = false;
    while (d && !any)
        if (struct dirent *e = readdir(d)) {
            // Passes over "." and "..". One other name settles the question, and a directory that
            // cannot be opened counts as no holders.
            if (e->d_name[0] != '.')
                any = true;
        } else {
            break;
        }
    if (d)
        closedir(d);
    return any;
}

// A name of the device mapper or LVM as one safe word: what they allow.
bool plain_name(const char *s)
{
    if (!*s)
        return false;
    // A blank, a quote, a dollar sign, a semicolon or a slash fails here. activate_volume_group
    // relies on this, as it puts the group's name unquoted into its vgchange command.
    for (; *s; ++s)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
              std::strchr("+_.-", *s)))
            return false;
    return true;
}

// The first word of each line command prints.
int query_words(const char *command, char words[][DEVICE_PATH_SIZE], int max)
{
    post_log("$ %s", command);
    CommandPipe pipe(command);
    int n = 0;
    char line[LOG_LINE_SIZE];
    // The loop reads on after words is full, so the log gets the whole output and the command is
    // not cut short; n then stays at max.
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        line[std::strcspn(line, "\n")] = '\0';
        post_log("  %s", line);
        char word[DEVICE_PATH_SIZE];
        // A blank line gives no word and takes no slot.
        if (n < max && std::sscanf(line, " %127s", word) == 1)
            format_text(words[n++], DEVICE_PATH_SIZE, "%s", word);
    }
    if (pipe.fp)
        pipe.close();
    return n;
}

// A logical volume holds the installed system: its fstab, or its /usr.
// Mounted read-only on MOUNT_ROOT for the look, and unmounted again.
struct SystemLook {
    bool system;
    bool names_itself; // its fstab mounts this volume at /
};

SystemLook look_at_volume(const char *volume)
{
    SystemLook look{};
    make_dirs(MOUNT_ROOT);
    ShellWord word(volume);
    // A failed mount leaves both flags false, and there is nothing to unmount.
    if (run_formatted("mount -o ro %s %s 2>&1", word.text, MOUNT_ROOT) != 0)
        return look;
    TargetPath at;
    if (resolve_in_target(MOUNT_ROOT, "usr", false, &at) && at.kind == PathKind::directory)
        look.system = true;
    if (resolve_in_target(MOUNT_ROOT, "etc/fstab", false, &at) && at.kind == PathKind::regular) {
        // The file alone marks a system. When calloc or fopen fails below, just names_itself is
        // lost.
        look.system = true;
        auto *entries =
            static_cast<FstabEntry *>(std::calloc(MAX_FSTAB_ENTRIES, sizeof(FstabEntry)));
        std::FILE *fp = entries ? std::fopen(at.live, "re") : nullptr;
        if (fp) {
            int count = parse_fstab(fp, entries, MAX_FSTAB_ENTRIES);
            std::fclose(fp);
            FstabMounts found;
            find_fstab_mounts(entries, count, &found);
            char device[DEVICE_PATH_SIZE];
            FsIdentity id;
            // A negative index means that no entry mounts /. The source may be a UUID or a link,
            // so it is turned into a device first and the devices are compared, not their
            // spelling.
            if (found.root >= 0 &&
                find_named_device(entries[found.root].source, device, sizeof device, &id) &&
                same_device(device, volume))
                look.names_itself = true;
        }
        std::free(entries);
    }
    // Reached from both outcomes of the look, so that MOUNT_ROOT is free again for the next
    // volume.
    run_formatted("umount %s 2>&1", MOUNT_ROOT);
    return look;
}

// The logical volume of vg that holds the system: the one whose fstab
// mounts it at /, else the only one that holds a system.
bool choose_root_volume(const char *vg, char *out, std::size_t size)
{
    ShellWord group(vg);
    char command[COMMAND_SIZE];
    format_text(command, sizeof command, "lvs --noheadings -o lv_dm_path %s 2>&1", group.text);
    char volumes[MAX_VOLUMES][DEVICE_PATH_SIZE];
    int count = query_words(command, volumes, MAX_VOLUMES);
    int file_systems = 0, systems = 0, last_fs = -1, last_system = -1, itself = -1;
    for (int i = 0; i < count; ++i) {
        // The command merges its error output, so a warning from lvs may be among the words; what
        // does not start with a slash is no volume path.
        if (volumes[i][0] != '/')
            continue;
        FsIdentity id;
        identify_file_system(volumes[i], &id);
        // Swap and volumes without a recognised file system are neither mounted nor counted.
        if (id.type[0] == '\0' || std::strcmp(id.type, "swap") == 0)
            continue;
        ++file_systems;
        last_fs = i;
        SystemLook look = look_at_volume(volumes[i]);
        if (look.system) {
            ++systems;
            last_system = i;
        }
        if (look.names_itself && itself < 0)
            itself = i;
    }
    // Three answers, the strongest first. With root, home and swap volumes where root's fstab
    // names another device at /, itself stays -1, but systems is 1 and root is taken. A lone file
    // system is taken even when the look found no system on it. Two systems with no fstab match
    // give -1, and the caller stops rather than guess.
    int pick = itself >= 0 ? itself : systems == 1 ? last_system : file_systems == 1 ? last_fs : -1;
    if (pick < 0)
        return false;
    format_text(out, size, "%s", volumes[pick]);
    return true;
}

// LVM inside the opened device: its volume group active, and the volume to
// mount when it is the root.
Outcome activate_volume_group(RepairRun *run, OpenedPart *part, bool root, char *device,
                              std::size_t size)
{
    run_command("vgscan 2>&1");
    ShellWord mapped(part->mapped);
    char command[COMMAND_SIZE];
    format_text(command, sizeof command, "pvs --noheadings -o vg_name %s 2>&1", mapped.text);
    char groups[1][DEVICE_PATH_SIZE];
    // A physical volume that belongs to no group prints just blanks, which query_words does not
    // count, so the result is 0 and not 1.
    if (query_words(command, groups, 1) != 1 || !plain_name(groups[0])) {
        post_log("[FATAL] %s holds LVM, but no volume group was found on it — aborting.",
                 part->mapped);
        return stage_outcome(Verdict::fatal, "the volume group on %s was not found", part->luks);
    }
    format_text(part->volume_group, sizeof part->volume_group, "%s", groups[0]);
    // Opened by the repair, the group may have been activated by udev as
    // the mapping came up; it is the repair's to deactivate all the same.
    if (part->was_open && has_holders(part->mapped)) {
        // There is no record_opened on this path: the group was in use before the repair and is
        // not noted as the repair's own.
        post_log("  The volume group %s is active already; used as it is.", part->volume_group);
    } else {
        if (run_formatted("vgchange -ay %s 2>&1", part->volume_group) != 0) {
            post_log("[FATAL] The volume group %s could not be activated — aborting.",
                     part->volume_group);
            return stage_outcome(Verdict::fatal, "the volume group %s could not be activated",
                                 part->volume_group);
        }
        // Recorded once vgchange has succeeded and before the checks below can fail, so that the
        // cleanup in open_encrypted_parts knows of the group.
        record_opened(run, SetUp::volume_group, part->volume_group);
    }
    if (!root) {
        post_log("[FATAL] The /boot partition %s holds LVM; choose its logical volume as /boot "
                 "instead — aborting.",
                 part->luks);
        return stage_outcome(Verdict::fatal, "the /boot partition holds LVM");
    }
    if (!choose_root_volume(part->volume_group, device, size)) {
        post_log("[FATAL] No single logical volume of %s holds the installed system — "
                 "aborting.",
                 part->volume_group);
        return stage_outcome(Verdict::fatal, "no logical volume of %s holds the system",
                             part->volume_group);
    }
    post_log("  The root is the logical volume %s.", device);
    return stage_ok();
}

// One LUKS partition opened, or found open; device then names what to
// mount from it.
Outcome open_part(RepairRun *run, const RepairRequest *rq, OpenedPart *part, bool root,
                  char *device, std::size_t size)
{
    LuksHeader h;
    // A partition without a LUKS header is no error: device keeps its name and is mounted as it
    // stands.
    if (!read_luks_header(device, &h))
        return stage_ok();
    part->encrypted = true;
    part->version = h.version;
    part->grub_can_open = grub_can_open(h);
    // The partition's name is saved here because device is overwritten at the end with the mapping
    // or the logical volume.
    format_text(part->luks, sizeof part->luks, "%s", device);
    format_text(part->uuid, sizeof part->uuid, "%s", h.uuid);
    post_log("  %s is encrypted (LUKS%d, UUID %s).", device, h.version, h.uuid);

    if (open_mapping_of(device, part->mapped, sizeof part->mapped)) {
        // activate_volume_group reads this to decide whether an active group is the user's.
        part->was_open = true;
        post_log("  It is open already as %s; used as it is and left open.", part->mapped);
    } else {
        char name[64];
        mapping_name(h.uuid, name, sizeof name);
        format_text(part->mapped, sizeof part->mapped, "/dev/mapper/%s", name);
        if (!rq->ask_passphrase) {
            post_log("[FATAL] %s is encrypted and no passphrase can be asked for — aborting.",
                     device);
            return stage_outcome(Verdict::fatal, "%s could not be unlocked", device);
        }
        // An argument list and no shell, so device and name need no quoting. The passphrase is not
        // among the arguments, which get logged.
        const char *argv[] = {"cryptsetup", "open", "--type", "luks", device, name, nullptr};
        // Starting from the wrong-passphrase code lets the first try through the loop's condition.
        // Success or any other failure ends the loop, so only a refused passphrase is asked for
        // again.
        int rc = WRONG_PASSPHRASE;
        for (int attempt = 1; attempt <= PASSPHRASE_TRIES && rc == WRONG_PASSPHRASE; ++attempt) {
            // A new buffer for each try; it is wiped as the loop body ends, and also by the return
            // on a cancel.
            Secret secret;
            if (!rq->ask_passphrase(device, attempt, secret.text, sizeof secret.text - 1)) {
                post_log("[FATAL] Unlocking %s was cancelled — nothing was mounted.", device);
                return stage_outcome(Verdict::fatal, "unlocking %s was cancelled", device);
            }
            secret.text[sizeof secret.text - 1] = '\0';
            // The line cryptsetup reads the passphrase up to.
            std::size_t n = std::strlen(secret.text);
            // The line break replaces the terminator, so text is no C string any more and its
            // length goes along. Even 511 characters fit: the break then sits in the last of the
            // 512 bytes.
            secret.text[n] = '\n';
            rc = run_with_input(argv, secret.text, n + 1);
            if (rc == WRONG_PASSPHRASE)
                post_log("  [WARNING] The passphrase was not accepted (try %d of %d).", attempt,
                         PASSPHRASE_TRIES);
        }
        // Besides a refused last try, rc may be cryptsetup's code for another error, 127 when the
        // program could not be started, or -1 from run_with_input.
        if (rc != 0) {
            post_log("[FATAL] Could not unlock %s — aborting.", device);
            return stage_outcome(Verdict::fatal,
                                 rc == WRONG_PASSPHRASE ? "no passphrase given unlocked %s"
                                                        : "%s could not be unlocked",
                                 device);
        }
        // Noted before the look inside, so that a fatal outcome from the LVM step still leaves the
        // mapping on record to be closed.
        record_opened(run, SetUp::mapping, name);
    }
    FsIdentity inside;
    identify_file_system(part->mapped, &inside);
    if (std::strcmp(inside.type, "LVM2_member") == 0) {
        // A buffer of its own, so that device keeps the partition's name until a volume has been
        // chosen.
        char volume[DEVICE_PATH_SIZE];
        Outcome out = activate_volume_group(run, part, root, volume, sizeof volume);
        if (out.verdict == Verdict::fatal)
            return out;
        format_text(device, size, "%s", volume);
        return stage_ok();
    }
    format_text(device, size, "%s", part->mapped);
    return stage_ok();
}

} // namespace

// Dashes and other characters are passed over and capitals lowered, so "3E5B-1C9A-77" gives
// "loadmend-3e5b1c9a". A shorter UUID gives a shorter name, and one without hex digits gives
// "loadmend-root".
void mapping_name(const char *uuid, char *out, std::size_t size)
{
    char hex[9];
    int n = 0;
    for (const char *c = uuid; *c && n < 8; ++c)
        if ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))
            hex[n++] = *c;
        else if (*c >= 'A' && *c <= 'F')
            hex[n++] = static_cast<char>(*c - 'A' + 'a');
    hex[n] = '\0';
    format_text(out, size, "loadmend-%s", n ? hex : "root");
}

// Searches upwards from the device: sysfs lists under holders what is built on it. The first crypt
// mapping with a plain name is taken, and mapped is written only then.
bool open_mapping_of(const char *device, char *mapped, std::size_t size)
{
    char dir[PATH_MAX], holders[PATH_MAX];
    if (!sysfs_dir(device, dir, sizeof dir))
        return false;
    format_text(holders, sizeof holders, "%s/holders", dir);
    DIR *d = opendir(holders);
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strncmp(e->d_name, "dm-", 3) != 0)
            continue;
        char path[PATH_MAX], uuid[256], name[DEVICE_PATH_SIZE];
        format_text(path, sizeof path, "/sys/block/%s/dm/uuid", e->d_name);
        // The device mapper's uuid starts with the tool that made the mapping: "CRYPT-" for
        // cryptsetup, "LVM-" for a logical volume, which is passed over.
        if (!read_line(path, uuid, sizeof uuid) || std::strncmp(uuid, "CRYPT-", 6) != 0)
            continue;
        format_text(path, sizeof path, "/sys/block/%s/dm/name", e->d_name);
        if (!read_line(path, name, sizeof name) || !plain_name(name))
            continue;
        format_text(mapped, size, "/dev/mapper/%s", name);
        found = true;
        break;
    }
    closedir(d);
    return found;
}

int run_with_input(const char *const *argv, const char *input, std::size_t length)
{
    char shown[COMMAND_SIZE];
    std::size_t n = 0;
    for (int i = 0; argv[i]; ++i) {
        char word[SHELL_WORD_SIZE];
        // An argument that cannot be quoted is shown as ''. This touches the log line alone;
        // execvp gets argv unchanged.
        if (!shell_word(argv[i], word, sizeof word))
            format_text(word, sizeof word, "''");
        n += format_text(shown + n, sizeof shown - n, "%s%s", i ? " " : "", word);
    }
    post_log("$ %s", shown);

    // A socket for the input: a child gone early makes the write fail, where
    // a pipe would raise SIGPIPE in the whole program.
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so the new program keeps these
        // three while the socket and pipe ends themselves close.
        dup2(in[1], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execvp(argv[0], const_cast<char *const *>(argv));
        // _exit, not exit: the child must not flush output buffers inherited from the parent. 127
        // is what a shell reports for a command it cannot find.
        _exit(127);
    }
    // The parent has to drop its copies of the child's ends, or the reading below would not see
    // the end of the output. A failed fork needs them closed as well.
    close(in[1]);
    close(out[1]);
    if (pid < 0) {
        close(in[0]);
        close(out[0]);
        return -1;
    }
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t w = send(in[0], input + sent, length - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        // A child that went away without reading ends the sending, but its output and exit code
        // are still collected.
        if (w <= 0)
            break;
        sent += static_cast<std::size_t>(w);
    }
    // Tells the child that the input has ended.
    shutdown(in[0], SHUT_WR);
    close(in[0]);
    if (std::FILE *fp = fdopen(out[0], "re")) {
        char line[LOG_LINE_SIZE];
        // Output is read to its end before waitpid, since a child blocked on a full pipe would not
        // exit.
        while (std::fgets(line, sizeof line, fp)) {
            line[std::strcspn(line, "\n")] = '\0';
            post_log("  %s", line);
        }
        std::fclose(fp);
    } else {
        close(out[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

Outcome open_encrypted_parts(RepairRun *run, RepairRequest *rq)
{
    // On success rq->root is rewritten in place. A fatal root keeps /boot from being tried.
    Outcome out = open_part(run, rq, &run->opened.root, true, rq->root, sizeof rq->root);
    if (out.verdict != Verdict::fatal && rq->has_boot)
        out = open_part(run, rq, &run->opened.boot, false, rq->boot, sizeof rq->boot);
    // A cancel at the very first passphrase has recorded nothing and needs no cleanup. A fatal
    // /boot also undoes what was opened for the root just before.
    if (out.verdict == Verdict::fatal && run->record.count > 0) {
        post_log("\n Cleaning up...");
        tear_down_target(run);
    }
    return out;
}
