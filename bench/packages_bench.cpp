// The installed-package check on a desktop's worth of packages: a local
// database that bsdtar's mtrees describe as makepkg writes them, over real
// files, checked by pacman -Qk and -Qkk (--sysroot) and by the direct
// read, each timed on the same tree with the page cache warm.
//
//   loadmend-packages-bench [--dir DIR] [--packages 1500] [--files 200000]
//                           [--runs 3]
// DIR (default /var/tmp/loadmend-packages-bench) is kept for the next run
// while its size matches; the first run builds it, which takes a while.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "repair/packages/integrity.h"
#include "repair/packages/local_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The exit status, or -1 when the shell was ended by a signal or no child could be made.
int sh(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::FILE *fp = std::fopen(path.c_str(), "w");
    if (!fp)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // A full disk may show only when the buffer is flushed, so the result of fclose counts too. It
    // comes first in the condition because the file must be closed after a short write as well.
    return std::fclose(fp) == 0 && ok;
}

// Makes one shell word of s. Inside single quotes only the quote itself is special, so it is
// written as a closed string, an escaped quote and a reopened string: it's becomes 'it'\''s'.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A small deterministic spread of file sizes: most small, a few large, as
// on a desktop by count (the bytes of a real one are far more).
unsigned next_random(unsigned *state)
{
    *state = *state * 1103515245u + 12345u;
    // The low bits of such a generator modulo a power of two repeat after short periods, so the
    // lowest eight are dropped.
    return *state >> 8;
}

// About 60 in 100 files get 0 to 1023 bytes, 35 get 1024 to 5119 and 5 get 8192 to 40959.
long long file_size(unsigned *state)
{
    unsigned r = next_random(state) % 100;
    if (r < 60)
        return next_random(state) % 1024;
    if (r < 95)
        return 1024 + next_random(state) % 4096;
    return 8192 + next_random(state) % 32768;
}

// Builds root with packages entries holding files files in all. Returns the
// bytes written, or -1.
long long build_tree(const std::string &root, int packages, int files)
{
    if (sh("rm -rf " + quoted(root) + " && mkdir -p " + quoted(root + LOCAL_DB_DIR) + " " +
           quoted(root + "/etc") + " " + quoted(root + "/var/log")) != 0)
        return -1;
    write_text(root + "/etc/pacman.conf", "[options]\nArchitecture = auto\n");
    write_text(root + LOCAL_DB_DIR + "/ALPM_DB_VERSION", "9\n");
    unsigned state = 2024;
    long long bytes = 0;
    // Longer than the largest size file_size returns, 40959, so the index and substr below stay
    // within it.
    std::string content(65536, 'x');
    for (int p = 0; p < packages; ++p) {
        char name[32];
        std::snprintf(name, sizeof name, "pkg%04d", p);
        // The remainder goes to the first packages. With 200000 files in 1500 packages, 500 of
        // them get 134 files and the other 1000 get 133.
        int count = files / packages + (p < files % packages ? 1 : 0);
        std::string rel_dir = std::string("usr/share/") + name;
        std::string list, file_list = "%FILES%\n";
        for (int f = 0; f < count; ++f) {
            std::string sub = rel_dir + "/d" + std::to_string(f / 50);
            if (f % 50 == 0) {
                mkdir((root + "/usr").c_str(), 0755);
                mkdir((root + "/usr/share").c_str(), 0755);
                mkdir((root + "/" + rel_dir).c_str(), 0755);
                mkdir((root + "/" + sub).c_str(), 0755);
            }
            std::string rel = sub + "/f" + std::to_string(f);
            long long size = file_size(&state);
            // Rewriting every 97th byte below size varies the content, and so the digests, at
            // little cost. For p 0 and f 1 the bytes at 0 and 97 become b and u.
            for (long long i = 0; i < size; i += 97)
                content[static_cast<std::size_t>(i)] = static_cast<char>('a' + (p + f + i) % 26);
            if (!write_text(root + "/" + rel, content.substr(0, static_cast<std::size_t>(size))))
                return -1;
            bytes += size;
            list += rel + "\n";
            file_list += rel + "\n";
        }
        std::string entry = root + LOCAL_DB_DIR + "/" + name + "-1.0-1";
        mkdir(entry.c_str(), 0755);
        write_text(entry + "/desc", std::string("%NAME%\n") + name +
                                        "\n\n%VERSION%\n1.0-1\n\n%ARCH%\nx86_64\n\n"
                                        "%INSTALLDATE%\n1700000000\n\n%SIZE%\n1\n\n");
        write_text(entry + "/files", file_list + "\n");
        // bsdtar reads the names from this list and takes sizes, times and digests from the files
        // themselves, so those must be complete by now. Running it in root keeps the names
        // relative. The list goes once the mtree is written.
        write_text(entry + "/list", list);
        // makepkg's own mtree keywords
        if (sh("cd " + quoted(root) + " && bsdtar -czf " + quoted(entry + "/mtree") +
               " --format=mtree --options "
               "'!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link' -n -T " +
               quoted(entry + "/list") + " && rm " + quoted(entry + "/list")) != 0)
            return -1;
    }
    return bytes;
}

// A non-zero exit still gives a time, as pacman reports damage that way. Only a command that did
// not exit normally gives -1, and as that is less than any time, best_of then returns it for the
// whole series.
double time_command(const std::string &command)
{
    Clock::time_point start = Clock::now();
    int rc = sh(command);
    double s = seconds_since(start);
    return rc < 0 ? -1 : s;
}

// The least time is taken because other load can only make a run slower. runs must be at least 1,
// or the 1e9 comes back.
double best_of(int runs, const auto &fn)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, fn());
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = "/var/tmp/loadmend-packages-bench";
    int packages = 1500, files = 200000, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--packages")
            packages = std::atoi(argv[i + 1]);
        else if (a == "--files")
            files = std::atoi(argv[i + 1]);
        else if (a == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    // atoi turns a word that is no number into 0, which is refused here. build_tree divides by
    // packages, and files >= packages gives each package at least one file.
    if (packages < 1 || files < packages || runs < 1) {
        std::fprintf(stderr, "usage: %s [--dir DIR] [--packages N] [--files N] [--runs N]\n",
                     argv[0]);
        return 2;
    }
    const std::string root = dir + "/root";
    const std::string stamp =
        dir + "/built-" + std::to_string(packages) + "-" + std::to_string(files);
    struct stat st;
    // Only the stamp's presence counts, its content is not read back. It is written after
    // build_tree has succeeded, so a build cut short is started again from nothing.
    if (stat(stamp.c_str(), &st) != 0) {
        std::printf("Building %d packages with %d files in %s ...\n", packages, files,
                    root.c_str());
        std::fflush(stdout);
        // The old stamps go first, or a failed build could leave one that vouches for a tree
        // already removed. The pattern stands outside the quotes so that the shell expands it.
        sh("rm -f " + quoted(dir) + "/built-*");
        Clock::time_point start = Clock::now();
        long long bytes = build_tree(root, packages, files);
        if (bytes < 0) {
            std::fprintf(stderr, "building the tree failed\n");
            return 1;
        }
        write_text(stamp, std::to_string(bytes) + "\n");
        std::printf("  built in %.1f s\n", seconds_since(start));
    }

    static DamageReport report;
    CheckScope sizes{nullptr, nullptr, 0, false};
    double direct = best_of(runs, [&] {
        Clock::time_point start = Clock::now();
        check_packages(root.c_str(), sizes, &report);
        return seconds_since(start);
    });
    long long checked = report.files;
    int damaged = report.count + report.more;
    CheckScope all{nullptr, nullptr, 0, true};
    double hashed = best_of(runs, [&] {
        Clock::time_point start = Clock::now();
        check_packages(root.c_str(), all, &report);
        return seconds_since(start);
    });
    // Taken from the check, not from build_tree, so that it is known for a kept tree too.
    long long bytes = report.hashed_bytes;
    // An interrupted upgrade of 100 packages: the size pass over all, the
    // digests of those only.
    // It started after the tree was written, as an update starts after the
    // packages it leaves alone were installed.
    static LastTransaction tx;
    // The log has whole seconds. A file written at 10.6 would seem newer than a start cut to 10,
    // so one second is added: 11.
    time_t now = time(nullptr) + 1;
    struct tm tm;
    gmtime_r(&now, &tm);
    char started[64];
    strftime(started, sizeof started, "[%Y-%m-%dT%H:%M:%S+0000]", &tm);
    std::string log = std::string(started) + " [ALPM] transaction started\n";
    // Up to 100 different packages, spread evenly: with 1500 the step is 15, giving pkg0000,
    // pkg0015 and on to pkg1485. Below 200 the step is 1.
    for (int p = 0; p < packages && p < 100; ++p) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "[2024-06-02T09:00:31+0200] [ALPM] upgraded pkg%04d (0.9-1 -> 1.0-1)\n",
                      p * (packages / 100 > 0 ? packages / 100 : 1) % packages);
        log += line;
    }
    parse_last_transaction(log, &tx);
    CheckScope cut{&tx, nullptr, 0, false};
    double cut_short = best_of(runs, [&] {
        Clock::time_point start = Clock::now();
        check_packages(root.c_str(), cut, &report);
        return seconds_since(start);
    });
    long long cut_bytes = report.hashed_bytes;

    // --sysroot makes pacman chroot, which needs root. Other users name the tree and its database
    // instead.
    const std::string sysroot =
        getuid() == 0 ? "--sysroot " + quoted(root)
                      : "--root " + quoted(root) + " --dbpath " + quoted(root + "/var/lib/pacman");
    double qk = -1, qkk = -1;
    if (sh("command -v pacman >/dev/null 2>&1") == 0) {
        qk = best_of(runs,
                     [&] { return time_command("pacman " + sysroot + " -Qk >/dev/null 2>&1"); });
        qkk = best_of(runs,
                      [&] { return time_command("pacman " + sysroot + " -Qkk >/dev/null 2>&1"); });
    }

    std::printf("\nInstalled-package check: %d packages, %lld regular files, %.0f MB of them "
                "(warm page cache, best of %d)\n",
                packages, checked, static_cast<double>(bytes) / 1e6, runs);
    std::printf("  %-52s %8s\n", "", "seconds");
    if (qk >= 0) {
        const std::string how = getuid() == 0 ? "pacman --sysroot" : "pacman --root";
        std::printf("  %-52s %8.2f\n", (how + " -Qk (present or not)").c_str(), qk);
        std::printf("  %-52s %8.2f\n", (how + " -Qkk (md5 and sha256 of all)").c_str(), qkk);
    } else {
        std::printf("  %-52s %8s\n", "pacman -Qk / -Qkk", "no pacman");
    }
    std::printf("  %-52s %8.2f\n", "direct: sizes of every file", direct);
    char label[96];
    std::snprintf(label, sizeof label, "direct: sizes, sha256 of 100 packages (%.0f MB)",
                  static_cast<double>(cut_bytes) / 1e6);
    std::printf("  %-52s %8.2f\n", label, cut_short);
    std::snprintf(label, sizeof label, "direct: sizes and sha256 of every file (%.0f MB/s)",
                  hashed > 0 ? static_cast<double>(bytes) / 1e6 / hashed : 0.0);
    std::printf("  %-52s %8.2f\n", label, hashed);
    if (damaged != 0)
        std::printf("  (the direct check found %d damaged packages in a whole tree)\n", damaged);
    // The tree was built whole, so any damage the size check counted is a wrong result and fails
    // the run.
    return damaged == 0 ? 0 : 1;
}
