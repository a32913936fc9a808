// A small target tree for the kernel-restore script: presets, kernels and
// package files built with the real bsdtar, a stand-in pacman (or none at
// all) and a logging bsdtar wrapper on PATH, and the script formatted with
// the tree's root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "repair/kernels/kernel_script.h"
#include "tests/support/support.h"

namespace kt {

using Members = std::vector<std::pair<std::string, std::string>>; // path, content

// How the stand-in pacman answers "-S NAME".
enum class Pacman {
    none,     // the live system has no pacman (nor vercmp)
    fails,    // "target not found", exit 1
    needed,   // the package counts as installed: --needed skips it, else reinstalls
    no_image, // exits 0 and restores nothing
};

inline std::string script_for(const std::string &root)
{
    int n = format_kernel_script(nullptr, 0, root.c_str());
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    format_kernel_script(text.data(), text.size(), root.c_str());
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// What the script takes for a kernel: the x86 boot header "HdrS" at 514,
// then tag, so that tests can tell images apart.
inline std::string bzimage(const std::string &tag)
{
    return std::string(514, '\0') + "HdrS" + tag;
}

inline unsigned mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What the script runs besides pacman and bsdtar: a live system without
// pacman has these and no more.
inline constexpr const char *LIVE_TOOLS[] = {
    "basename", "cat", "chmod", "cp",       "dd", "dirname", "find", "grep", "ls",  "mkdir",
    "mktemp",   "mv",  "od",    "readlink", "rm", "sed",     "sort", "tr",   "uniq"};

// Entries of dir whose names start with a dot: the extraction's temporary
// files, which must never stay behind.
inline std::string hidden_entries(const std::string &dir)
{
    return test::sh_output("cd '" + dir +
                           "' && for f in .[!.]*; do [ -e \"$f\" ] && echo \"$f\"; done");
}

class Target {
  public:
    explicit Target(Pacman pacman = Pacman::fails)
        : root(dir / "root"), bin(dir / "bin"), tools(dir / "tools"), calls(dir / "calls"),
          real_bsdtar(test::trimmed(test::sh_output("command -v bsdtar")))
    {
        test::mkdirs(root + "/boot");
        test::mkdirs(root + "/etc/mkinitcpio.d");
        test::mkdirs(cache());
        test::write_file(calls, "");
        set_pacman(pacman);
        test::write_stub(bin, "bsdtar",
                         "echo \"bsdtar $*\" >>'" + calls + "'\nexec '" + real_bsdtar +
                             "' \"$@\"\n");
    }

    void set_pacman(Pacman pacman)
    {
        pacman_ = pacman;
        if (pacman == Pacman::none) {
            unlink((bin + "/pacman").c_str());
            test::mkdirs(tools);
            for (const char *tool : LIVE_TOOLS)
                test::sh_output("ln -sf \"$(command -v " + std::string(tool) + ")\" '" + tools +
                                "/" + tool + "'");
            return;
        }
        std::string body = "echo \"pacman $*\" >>'" + calls +
                           "'\n"
                           "if [ \"$1\" = --version ]; then\n"
                           "  echo ' .--.                  Pacman v6.0.2 - libalpm v13.0.2'\n"
                           "  exit 0\n"
                           "fi\n"
                           "root= name= needed=0\n"
                           "while [ $# -gt 0 ]; do\n"
                           "  case $1 in --sysroot) root=$2; shift ;; --needed) needed=1 ;;\n"
                           "  -*) ;; *) name=$1 ;; esac\n"
                           "  shift\n"
                           "done\n";
        switch (pacman) {
        case Pacman::fails:
            body += "echo \"error: target not found: $name\"\nexit 1\n";
            break;
        case Pacman::needed:
            body += "if [ $needed = 1 ]; then\n"
                    "  echo \"warning: $name-6.1-1 is up to date -- skipping\"\n"
                    "  echo ' there is nothing to do'\n"
                    "  exit 0\n"
                    "fi\n"
                    "echo \"reinstalling $name\"\n"
                    "{ head -c 514 /dev/zero; echo 'HdrSimage from pacman'; } "
                    ">\"$root/boot/vmlinuz-$name\"\n";
            break;
        case Pacman::no_image:
            body += "echo \"installing $name\"\n";
            break;
        case Pacman::none:
            break;
        }
        test::write_stub(bin, "pacman", body);
    }

    std::string cache() const { return root + "/var/cache/pacman/pkg"; }

    void preset(const std::string &name, const std::string &content)
    {
        test::write_file(root + "/etc/mkinitcpio.d/" + name + ".preset", content);
    }

    // A preset as mkinitcpio installs it for a kernel package.
    void standard_preset(const std::string &name)
    {
        preset(name, "#ALL_config=\"/etc/mkinitcpio.conf\"\nALL_kver=\"/boot/vmlinuz-" + name +
                         "\"\n\nPRESETS=('default' 'fallback')\n");
    }

    // A kernel image tagged with tag.
    void kernel(const std::string &rel, const std::string &tag)
    {
        test::write_file(root + "/" + rel, bzimage(tag));
    }

    // Builds cache/FILE with the real bsdtar, compressed as its suffix says.
    void package(const std::string &file, const Members &members)
    {
        std::string stage = dir / ("stage-" + std::to_string(++packages_));
        test::write_file(stage + "/.PKGINFO", "pkgname = " + file + "\n");
        std::string list = ".PKGINFO";
        for (const auto &[path, content] : members) {
            test::write_file(stage + "/" + path, content);
            list += " '" + path + "'";
        }
        std::string flag = "--zstd";
        if (file.ends_with(".xz"))
            flag = "--xz";
        else if (file.ends_with(".gz"))
            flag = "--gzip";
        int status = 0;
        test::sh_output("'" + real_bsdtar + "' -c " + flag + " -f '" + cache() + "/" + file +
                            "' -C '" + stage + "' " + list + " 2>&1",
                        &status);
        EXPECT_EQ(status, 0) << "building " << file;
    }

    // The old layout: the image tagged with tag at the preset's path; an
    // empty tag makes an empty member.
    void old_package(const std::string &file, const std::string &kver, const std::string &tag)
    {
        package(file, {{kver.substr(1), tag.empty() ? "" : bzimage(tag)},
                       {"usr/share/doc/README", "doc"}});
    }

    // The current layout: the image beside pkgbase under usr/lib/modules.
    void current_package(const std::string &file, const std::string &pkgbase,
                         const std::string &modver, const std::string &tag)
    {
        std::string dir_ = "usr/lib/modules/" + modver + "/";
        package(file, {{dir_ + "modules.dep", ""},
                       {dir_ + "pkgbase", pkgbase + "\n"},
                       {dir_ + "vmlinuz", bzimage(tag)},
                       {"usr/lib/modules/extramodules-6.1/README", "x"}});
    }

    // Runs the script as the stage does (through its first line) or with
    // the given shell; returns its output, standard error included.
    std::string run(const std::string &shell = "")
    {
        std::string script = dir / "lm_cpkernel.sh";
        test::write_file(script, script_for(root), 0755);
        // Without pacman only the listed tools: the script must need no other.
        std::string path =
            pacman_ == Pacman::none ? bin + ":" + tools : bin + ":" + test::SYSTEM_PATH;
        std::string prefix;
        if (!shell.empty()) {
            std::size_t blank = shell.find(' ');
            prefix = test::trimmed(test::sh_output("command -v " + shell.substr(0, blank))) +
                     (blank == std::string::npos ? "" : shell.substr(blank)) + " ";
        }
        return test::sh_output("PATH='" + path + "' " + prefix + "'" + script + "' 2>&1");
    }

    // The invocations of the stand-ins, one "program args" per line.
    std::vector<std::string> invocations() const
    {
        return test::split_lines(test::read_file(calls));
    }

    test::TempDir dir;
    std::string root;
    std::string bin;
    std::string tools; // the live system's tools when it has no pacman
    std::string calls;
    std::string real_bsdtar;

  private:
    Pacman pacman_ = Pacman::fails;
    int packages_ = 0;
};

// The lines before the closing listing, and that listing.
struct Output {
    std::vector<std::string> body;
    std::vector<std::string> listing;
};

inline Output split_output(const std::string &text)
{
    Output out;
    std::vector<std::string> lines = test::split_lines(text);
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
        if (lines[i] == "" && i + 1 < lines.size() &&
            lines[i + 1] == "Target /boot after kernel restore:")
            break;
        out.body.push_back(lines[i]);
    }
    for (i += 2; i < lines.size(); ++i)
        out.listing.push_back(lines[i]);
    return out;
}

// Replaces every "{ROOT}" in the expected lines by root, and "{DIR}" by the
// directory that holds it.
inline std::vector<std::string> with_root(std::vector<std::string> lines, const std::string &root)
{
    const std::string dir = root.substr(0, root.rfind('/'));
    for (std::string &line : lines) {
        for (std::size_t at; (at = line.find("{ROOT}")) != std::string::npos;)
            line.replace(at, 6, root);
        for (std::size_t at; (at = line.find("{DIR}")) != std::string::npos;)
            line.replace(at, 5, dir);
    }
    return lines;
}

// Where make-packages.sh keeps the kernel packages of this build tree
inline std::string kernel_packages()
{
    return std::string(LOADMEND_BINARY_DIR) + "/kernel-packages";
}

// Builds the kernel packages once per process; why they could not be, or "".
inline const std::string &package_problem()
{
    static const std::string problem = [] {
        std::string need = test::first_of(
            {test::need_root(), test::need_program("pacman", "pacman-package-manager"),
             test::need_program("makepkg", "makepkg"),
             test::need_program("repo-add", "pacman-package-manager"),
             test::need_program("gpg", "gnupg"), test::need_program("busybox", "busybox-static"),
             test::need_program("fakeroot", "fakeroot"),
             test::need_program("unshare", "util-linux")});
        if (!need.empty())
            return need;
        int status = -1;
        std::string out = test::sh_output(std::string("'") + LOADMEND_SOURCE_DIR +
                                              "/tests/repair/pacman/make-packages.sh' '" +
                                              kernel_packages() + "' 2>&1",
                                          &status);
        return status == 0 ? std::string() : "make-packages.sh failed: " + out;
    }();
    return problem;
}

// Makes root an installed system with the packages installed (see
// make-target.sh); root must be a mount point. False with the output.
inline bool make_target(const std::string &root, const std::vector<std::string> &installed,
                        std::string *out)
{
    std::string command = std::string("'") + LOADMEND_SOURCE_DIR +
                          "/tests/repair/pacman/make-target.sh' '" + root + "' '" +
                          kernel_packages() + "'";
    for (const std::string &name : installed)
        command += " " + name;
    int status = -1;
    *out = test::sh_output(command + " 2>&1", &status);
    return status == 0;
}

} // namespace kt
