// The boot chain check's part for an encrypted root or /boot.
#include "repair/verify/encryption.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "repair/target/layout.h"
#include "repair/target/target_path.h"
#include "repair/verify/bls.h"
#include "repair/verify/boot_chain.h"
#include "repair/verify/initramfs_image.h"

namespace {

using std::string_view;

// A longer config is cut off at this size, and whatever stands past it goes unseen.
constexpr std::size_t MAX_CONFIG = 256 * 1024;
constexpr std::size_t MAX_CORE = 16 * 1024 * 1024;
constexpr int MAX_ENTRIES = 32;
// How many different initramfs images check_encryption searches for one target; entries past that
// still get their command line checked.
constexpr int MAX_IMAGES = 4;

// Compares without regard to case, since a UUID may be written either way. Two empty strings do
// not match, so an argument with no value cannot pass for a device whose UUID is empty. The casts
// are needed because tolower is undefined for negative char values.
bool same_uuid(string_view a, string_view b)
{
    return !a.empty() && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "UUID=<uuid>" or "/dev/disk/by-uuid/<uuid>" for uuid.
bool device_is_uuid(string_view device, string_view uuid)
{
    // The lead must match exactly, case included; just the UUID after it is compared loosely. A
    // bare /dev/sda2, a LABEL= or a PARTUUID= therefore never counts as naming the device.
    for (string_view lead : {string_view("UUID="), string_view("/dev/disk/by-uuid/")})
        if (device.starts_with(lead))
            return same_uuid(device.substr(lead.size()), uuid);
    return false;
}

// Each argument of a command line, as the kernel splits it: blanks apart,
// double quotes keep blanks inside and are dropped.
template <typename Each> void each_arg(const char *args, Each each)
{
    // Calls each once per argument with its name and value. For quiet root="a b" that is ("quiet",
    // "") and then ("root", "a b"). The views point into arg, which is cleared after the call, so
    // each must copy whatever it wants to keep.
    std::string arg;
    bool quoted = false, any = false;
    for (const char *c = args;; ++c) {
        // The end of the string closes the last argument even inside an open quote, so an
        // unbalanced quote cannot run the loop past the terminator.
        if (*c == '\0' || (!quoted && (*c == ' ' || *c == '\t' || *c == '\n'))) {
            // Two blanks in a row leave any false, so no empty argument is passed on. A quote sets
            // it, so a lone "" still counts as an argument.
            if (any) {
                // Splits at the first equals sign and leaves later ones in the value: root=UUID=ab
                // gives root and UUID=ab. Without any sign the whole argument is the name and the
                // value is empty.
                std::size_t eq = arg.find('=');
                each(string_view(arg).substr(0, eq),
                     eq == std::string::npos ? string_view() : string_view(arg).substr(eq + 1));
            }
            arg.clear();
            any = false;
            if (*c == '\0')
                return;
            continue;
        }
        any = true;
        if (*c == '"')
            quoted = !quoted;
        else
            arg += *c;
    }
}

// The position of the first hook called name, or -1. hooks_problems compares these positions as
// the order in which hooks run, so it has to rule out -1 before a comparison means anything.
int hook_at(const Hooks &h, string_view name)
{
    for (int i = 0; i < h.count; ++i)
        if (name == h.names[i])
            return i;
    return -1;
}

// A file of the target, whole up to max bytes; "" when there is none.
std::string read_target_file(const char *root, const char *path, bool *there = nullptr,
                             std::size_t max = MAX_CONFIG)
{
    // Cleared before the first return, so each failure leaves it false. A caller that passes it
    // can tell an empty file from one that is missing or cannot be opened, which return the same
    // empty text.
    if (there)
        *there = false;
    TargetPath at;
    if (!resolve_in_target(root, path, false, &at) || at.kind != PathKind::regular)
        return {};
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return {};
    // The full max is allocated first and then trimmed to what fread delivered, so max is also the
    // memory needed for the read. The text may hold zero bytes, which lets the same function read
    // an EFI binary.
    std::string text(max, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), fp));
    std::fclose(fp);
    if (there)
        *there = true;
    return text;
}

// The ".conf" files of a config directory of the target, sorted by name.
std::vector<std::string> drop_ins(const char *dir)
{
    // Returns paths with dir in front, ready for read_target_file; a missing directory gives an
    // empty list, which callers treat as no drop-ins.
    std::vector<std::string> names;
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, dir, false, &at) || at.kind != PathKind::directory)
        return names;
    if (DIR *d = opendir(at.live)) {
        while (struct dirent *e = readdir(d)) {
            string_view n = e->d_name;
            // The size test drops a file called just ".conf", and the last test drops hidden
            // files.
            if (n.size() > 5 && n.ends_with(".conf") && n[0] != '.')
                names.push_back(std::string(dir) + "/" + e->d_name);
        }
        closedir(d);
    }
    // readdir gives no useful order, but the callers let a later file override an earlier one, so
    // the result depends on this sort.
    std::sort(names.begin(), names.end());
    return names;
}

// A shell assignment's value in a config text (the last one), quotes off.
bool shell_value(const std::string &text, string_view name, std::string *out, bool append = false)
{
    // Leaves out untouched when name is not assigned. Callers rely on that to carry a value from
    // one config file to the next, so that a file that does not mention it changes nothing.
    bool found = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        string_view line = string_view(text).substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        // A prefix match alone is not enough: the name must be followed directly by = or +=, or a
        // longer variable that starts the same way would be taken for it. A commented line fails
        // here, as it starts with #.
        if (!line.starts_with(name))
            continue;
        line.remove_prefix(name.size());
        bool plus = line.starts_with("+=");
        if (!line.starts_with("=") && !plus)
            continue;
        line.remove_prefix(plus ? 2 : 1);
        std::string v;
        char quote = 0;
        for (char c : line) {
            // Inside quotes just the same quote character closes; the other kind is kept as text.
            // For "yes" # note the quotes are dropped and the value is yes, because the blank
            // after the closing quote ends it.
            if (quote ? c == quote : (c == '"' || c == '\'')) {
                quote = quote ? 0 : c;
                continue;
            }
            if (!quote && (c == '#' || c == ' ' || c == '\t'))
                break;
            v += c;
        }
        // The blank keeps joined lists apart: crypt followed by += lvm gives "crypt lvm", which
        // has_word can split again, rather than one word "cryptlvm".
        if (append && (plus || found))
            *out += " " + v;
        else
            *out = v;
        found = true;
    }
    return found;
}

// Matches whole words between blanks, tabs or commas, so a longer module name that merely contains
// word does not count. Repeated separators give empty pieces, which match no word asked for here.
bool has_word(string_view list, string_view word)
{
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find_first_of(" \t,", pos);
        if (end == string_view::npos)
            end = list.size();
        if (list.substr(pos, end - pos) == word)
            return true;
        pos = end + 1;
    }
    return false;
}

// The kernel's own: dm-crypt built into the kernel needs no module.
bool dm_crypt_builtin()
{
    // Looks through modules.builtin of each kernel version directory in the target; one that lists
    // dm-crypt is enough. The slash in front of the name sought makes it match a whole file name,
    // as in kernel/drivers/md/dm-crypt.ko. A version without that file reads as empty text and
    // adds nothing.
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "usr/lib/modules", false, &at) ||
        at.kind != PathKind::directory)
        return false;
    bool builtin = false;
    if (DIR *d = opendir(at.live)) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string path = std::string("usr/lib/modules/") + e->d_name + "/modules.builtin";
            if (read_target_file(MOUNT_ROOT, path.c_str()).find("/dm-crypt.ko") !=
                std::string::npos)
                builtin = true;
        }
        closedir(d);
    }
    return builtin;
}

// An entry the target boots: its name, command line and initramfs image.
struct Booted {
    // image_live is the path to open and image_shown the one for messages. Both stay empty when
    // the entry has no initramfs that resolves in the target; the command line is then still
    // checked.
    std::string title, args, image_live, image_shown;
};

bool microcode(string_view path)
{
    return is_microcode_image(std::string(path).c_str());
}

void grub_entries(const Places &at, std::vector<Booted> *out)
{
    TargetPath cfg;
    if (!resolve_in_target(MOUNT_ROOT, "boot/grub/grub.cfg", false, &cfg) ||
        cfg.kind != PathKind::regular)
        return;
    std::FILE *fp = std::fopen(cfg.live, "re");
    if (!fp)
        return;
    std::vector<MenuEntry> entries(MAX_ENTRIES);
    int count = parse_grub_menu(fp, entries.data(), MAX_ENTRIES);
    std::fclose(fp);
    for (int i = 0; i < count; ++i) {
        const MenuEntry &e = entries[i];
        // An entry that loads no Linux kernel, such as one for another system, has no command line
        // to judge.
        if (!e.has_linux)
            continue;
        Booted b{e.title, e.linux_args, "", ""};
        // Goes backwards because microcode comes first on an initrd line: of a microcode image
        // followed by an initramfs, the second is taken. The loop stops at the first image that is
        // not microcode, even if it cannot be placed, rather than falling back to an earlier one.
        for (int k = e.initrd_count - 1; k >= 0; --k)
            if (!microcode(e.initrds[k])) {
                char live[TARGET_PATH_SIZE], shown[TARGET_PATH_SIZE];
                if (place_file(at, at.has_boot, e.initrds[k], live, sizeof live, shown,
                               sizeof shown)) {
                    b.image_live = live;
                    b.image_shown = shown;
                }
                break;
            }
        out->push_back(b);
    }
}

void loader_entries(const TargetLayout &layout, std::vector<Booted> *out)
{
    TargetPath esp, dir;
    // The entries are resolved with the mounted ESP as their root, not the target's root, since
    // the paths in them are written as the ESP sees them. Without an ESP, out stays empty and
    // check_encryption reports that no entry was found.
    if (!layout.esp[0] || !resolve_in_target(MOUNT_ROOT, layout.esp, false, &esp) ||
        !resolve_in_target(esp.live, "loader/entries", false, &dir) ||
        dir.kind != PathKind::directory)
        return;
    for (const std::string &name : loader_entry_names(dir.live)) {
        TargetPath file;
        if (!resolve_in_target(dir.live, name.c_str(), false, &file) ||
            file.kind != PathKind::regular)
            continue;
        std::FILE *fp = std::fopen(file.live, "re");
        if (!fp)
            continue;
        BlsEntry e;
        parse_bls_entry(fp, &e);
        std::fclose(fp);
        if (!e.linux_path[0])
            continue;
        // An entry without a title goes by its file name, so that messages can still point to it.
        Booted b{e.title[0] ? e.title : name, e.options, "", ""};
        for (int k = e.initrd_count - 1; k >= 0; --k)
            if (!microcode(e.initrds[k])) {
                TargetPath image;
                // The initrd path is resolved from the top of the ESP, while the shown name puts
                // the ESP's mount point in front, so that the user can find the file in the
                // installed system.
                if (resolve_in_target(esp.live, e.initrds[k], false, &image)) {
                    b.image_live = image.live;
                    b.image_shown = std::string("/") + layout.esp + image.inside;
                }
                break;
            }
        out->push_back(b);
        if (out->size() >= MAX_ENTRIES)
            break;
    }
}

// What the generator's config says, for an encrypted root.
struct Config {
    // Decides which arguments cmdline_names_luks accepts: cryptdevice= for encrypt, the rd.luks
    // and luks ones for systemd. It also decides whether a crypttab is consulted at all.
    Unlocker unlocker = Unlocker::encrypt;
    bool checked = false; // a generator whose config was read
};

Config check_mkinitcpio(Findings *f, bool lvm)
{
    Config c;
    Hooks hooks{};
    // The main file comes first and the sorted drop-ins after it. All of them fill the same hooks,
    // so the last HOOKS= line across the files is the one judged.
    std::vector<std::string> files = {"etc/mkinitcpio.conf"};
    for (const std::string &d : drop_ins("etc/mkinitcpio.conf.d"))
        files.push_back(d);
    for (const std::string &file : files)
        read_mkinitcpio_hooks(read_target_file(MOUNT_ROOT, file.c_str()).c_str(), &hooks);
    c.checked = true;
    // The systemd hook alone settles the unlocker, even if encrypt is listed beside it, because
    // encrypt does not run in a systemd initramfs. hooks_problems makes the same choice, and the
    // two must agree or the advice on hooks and on the command line would contradict each other.
    if (hook_at(hooks, "systemd") >= 0)
        c.unlocker = Unlocker::systemd;
    if (!hooks.found) {
        found_problem(f, "/etc/mkinitcpio.conf has no HOOKS: the initramfs cannot open the "
                         "encrypted root; add HOOKS=(... encrypt filesystems ...)");
        return c;
    }
    char problems[8][VERDICT_SIZE];
    int n = hooks_problems(hooks, lvm, problems, 8);
    for (int i = 0; i < n; ++i)
        found_problem(f, "/etc/mkinitcpio.conf: %s", problems[i]);
    if (n == 0)
        found_ok("/etc/mkinitcpio.conf: HOOKS open the encrypted root (%s%s before filesystems)",
                 c.unlocker == Unlocker::systemd ? "sd-encrypt" : "encrypt", lvm ? ", lvm2" : "");
    return c;
}

Config check_dracut(Findings *f, bool lvm)
{
    Config c;
    // dracut takes the rd.luks arguments and no cryptdevice=, so its entries are judged by the
    // systemd rules whatever its config says.
    c.unlocker = Unlocker::systemd;
    c.checked = true;
    std::string hostonly, modules;
    std::vector<std::string> files = {"etc/dracut.conf"};
    for (const std::string &d : drop_ins("etc/dracut.conf.d"))
        files.push_back(d);
    // hostonly and modules live outside the loop, so each file builds on what the earlier ones
    // set; a drop-in can change hostonly or add a module to the list.
    for (const std::string &file : files) {
        std::string text = read_target_file(MOUNT_ROOT, file.c_str());
        shell_value(text, "hostonly", &hostonly);
        shell_value(text, "add_dracutmodules", &modules, true);
        shell_value(text, "dracutmodules", &modules, true);
    }
    // A host-only build picks its modules from the devices in use, so the list of added modules
    // does not matter and is not examined.
    if (hostonly == "yes") {
        found_ok("dracut builds host-only images: it brings crypt%s for the encrypted root",
                 lvm ? " and lvm" : "");
        return c;
    }
    if (!has_word(modules, "crypt"))
        found_problem(f,
                      "dracut's config adds no crypt module and does not build host-only "
                      "images: add add_dracutmodules+=\" crypt%s \" to /etc/dracut.conf.d/",
                      lvm ? " lvm" : "");
    else if (lvm && !has_word(modules, "lvm"))
        found_problem(f, "dracut's config adds crypt but not lvm, and the root is on LVM: add "
                         "add_dracutmodules+=\" lvm \" to /etc/dracut.conf.d/");
    else
        found_ok("dracut's config adds crypt%s for the encrypted root", lvm ? " and lvm" : "");
    return c;
}

void check_image(Findings *f, const Booted &b, bool lvm, bool builtin, const std::string &key)
{
    // The order of these names is fixed: found[0] to found[4] below refer to them by position. A
    // new name belongs at the end, and the keyfile's index must move with it.
    WantedNames w{};
    w.names[w.count++] = "cryptsetup";
    w.names[w.count++] = "systemd-cryptsetup";
    w.names[w.count++] = "dm-crypt.ko";
    w.names[w.count++] = "lvm";
    // A keyfile given without a leading slash gets one. The string must outlive the search,
    // because w.names holds a pointer into it.
    std::string key_path = key.empty() || key[0] == '/' ? key : "/" + key;
    if (!key_path.empty())
        w.names[w.count++] = key_path.c_str();
    InitramfsCheck check;
    if (initramfs_find_names(b.image_live.c_str(), &w, &check) != Whole::yes)
        return; // the loader's part names what is wrong with the image itself
    const char *shown = b.image_shown.c_str();
    bool ok = true;
    // Either program will do: the encrypt hook brings cryptsetup, while a systemd image may bring
    // systemd-cryptsetup instead.
    if (!w.found[0] && !w.found[1]) {
        found_problem(f,
                      "%s holds no cryptsetup: it cannot open the encrypted root; add the "
                      "encrypt hook (or dracut's crypt module) and rebuild it",
                      shown);
        ok = false;
    }
    // With dm-crypt built into the kernel the image rightly carries no module, so its absence is
    // then no problem.
    if (!w.found[2] && !builtin) {
        found_problem(f,
                      "%s holds no dm_crypt module: it cannot open the encrypted root; add "
                      "dm_crypt to MODULES (or the encrypt hook) and rebuild it",
                      shown);
        ok = false;
    }
    if (lvm && !w.found[3]) {
        found_problem(f,
                      "%s holds no lvm: it cannot activate the volume group of the root; add "
                      "the lvm2 hook (or dracut's lvm module) and rebuild it",
                      shown);
        ok = false;
    }
    // found[4] means something just when a keyfile was added above, hence the test on key_path
    // first.
    if (!key_path.empty() && !w.found[4]) {
        found_problem(f,
                      "%s lacks the keyfile %s the unlock names: add it to FILES in "
                      "/etc/mkinitcpio.conf (or install_items of dracut) and rebuild it",
                      shown, key_path.c_str());
        ok = false;
    }
    if (ok)
        found_ok("%s holds cryptsetup and dm_crypt%s%s", shown, lvm ? ", lvm" : "",
                 key_path.empty() ? "" : " and the keyfile");
}

void check_grub_cryptodisk(Findings *f, const RepairRun *run, const OpenedPart &part)
{
    bool there = false;
    std::string defaults = read_target_file(MOUNT_ROOT, "etc/default/grub", &there);
    std::string value;
    // The value must be exactly y after quotes are dropped, so "y" passes and true does not. A
    // missing file reads as empty text and ends in the same problem as a missing setting.
    if (shell_value(defaults, "GRUB_ENABLE_CRYPTODISK", &value) && value == "y")
        found_ok("/etc/default/grub: GRUB_ENABLE_CRYPTODISK=y, for the encrypted /boot");
    else
        found_problem(f, "/boot is encrypted and /etc/default/grub does not set "
                         "GRUB_ENABLE_CRYPTODISK=y: GRUB cannot read the kernels; add it and run "
                         "grub-install again");
    if (part.grub_can_open)
        found_ok("%s is LUKS%d%s: GRUB can open it", part.luks, part.version,
                 part.version == 2 ? " with PBKDF2 key slots" : "");
    else
        found_problem(f,
                      "%s is LUKS2 with argon2 key slots, which GRUB cannot open: convert a "
                      "key slot with cryptsetup luksConvertKey --pbkdf pbkdf2, or use LUKS1",
                      part.luks);
    // The core GRUB's firmware entry starts holds the module that asks.
    for (int i = 0; i < run->grub.efi_id_count; ++i) {
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "EFI/%s/grubx64.efi", run->grub.efi_ids[i]);
        TargetPath esp;
        if (!run->layout.esp[0] || !resolve_in_target(MOUNT_ROOT, run->layout.esp, false, &esp))
            return;
        bool core_there = false;
        // Uses the larger limit because this is a whole EFI program, not a config; with the
        // default one a module name further in would be missed.
        std::string core = read_target_file(esp.live, path, &core_there, MAX_CORE);
        // An id without a grubx64.efi on the ESP is passed over here, as there is no program to
        // search.
        if (!core_there)
            continue;
        // A plain byte search: the core embeds its modules, and their names appear in it as text.
        if (core.find("cryptodisk") != std::string::npos)
            found_ok("/%s/%s holds cryptodisk", run->layout.esp, path);
        else
            found_problem(f,
                          "/%s/%s holds no cryptodisk: it cannot open the encrypted /boot; run "
                          "grub-install with GRUB_ENABLE_CRYPTODISK=y",
                          run->layout.esp, path);
    }
}

} // namespace

// Finds each HOOKS= assignment, written as an array, a quoted string or a bare word, and leaves
// the words of the last one in hooks. It does not reset hooks at the start, so calls on several
// files in order act like one long config, and a text without HOOKS= keeps the earlier result.
void read_mkinitcpio_hooks(const char *text, Hooks *hooks)
{
    string_view s = text;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find('\n', pos);
        if (end == string_view::npos)
            end = s.size();
        string_view line = s.substr(pos, end - pos);
        std::size_t next = end + 1;
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        if (line.starts_with("HOOKS=")) {
            // Takes the rest of the whole text after the six characters of HOOKS=, not just the
            // rest of the line, because an array may run over several lines.
            string_view value = s.substr(pos + (line.data() - s.data() - pos) + 6);
            char close = 0;
            if (!value.empty() && value[0] == '(')
                close = ')';
            else if (!value.empty() && (value[0] == '"' || value[0] == '\''))
                close = value[0];
            std::size_t stop = close ? value.find(close, 1) : value.find_first_of(" \t\n#");
            if (stop == string_view::npos)
                stop = close ? value.size() : value.find('\n');
            // Cuts out what lies between the delimiters. For (base udev) the closing bracket is at
            // 10, so nine characters from 1 on are kept: base udev. An unclosed array or string
            // runs to the end of the text.
            string_view words =
                value.substr(close ? 1 : 0, stop == string_view::npos ? string_view::npos
                                                                      : stop - (close ? 1 : 0));
            // A later assignment replaces the earlier list instead of adding to it, as it would in
            // the shell.
            hooks->count = 0;
            hooks->found = true;
            std::size_t w = 0;
            while (w < words.size()) {
                // Quotes count as separators, so "base" and 'udev' inside an array come out bare.
                // The empty pieces this leaves are dropped below.
                std::size_t e = words.find_first_of(" \t\n\"'", w);
                if (e == string_view::npos)
                    e = words.size();
                string_view word = words.substr(w, e - w);
                // A comment inside the array is skipped up to its line end, so hooks that are
                // commented out are not taken as present.
                if (word.starts_with("#")) {
                    std::size_t nl = words.find('\n', w);
                    w = nl == string_view::npos ? words.size() : nl + 1;
                    continue;
                }
                // Hooks beyond MAX_HOOKS are dropped, which keeps count within the names array.
                if (!word.empty() && hooks->count < MAX_HOOKS)
                    format_text(hooks->names[hooks->count++], HOOK_NAME_SIZE, "%.*s",
                                static_cast<int>(word.size()), word.data());
                w = e + 1;
            }
            if (close == ')') {
                // Resumes on the line after the closing bracket, so that lines inside the array
                // are not scanned again as config lines. Unclosed, stop is the end of the text and
                // the outer loop ends too.
                std::size_t after = value.data() - s.data() + stop;
                next = s.find('\n', after);
                next = next == string_view::npos ? s.size() : next + 1;
            }
        }
        pos = next;
    }
}

int hooks_problems(const Hooks &h, bool lvm, char out[][VERDICT_SIZE], int max)
{
    int n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The formats are the constants below.
    auto say = [&](const char *format, const char *a = "", const char *b = "") {
        // Problems beyond max are dropped, so the result never exceeds max and a caller can use it
        // directly as the number of filled rows.
        if (n < max)
            format_text(out[n++], VERDICT_SIZE, format, a, b);
    };
    const bool systemd = hook_at(h, "systemd") >= 0;
    const int encrypt = hook_at(h, "encrypt"), sd = hook_at(h, "sd-encrypt");
    const int fs = hook_at(h, "filesystems"), lvm2 = hook_at(h, "lvm2");
    const int keyboard = hook_at(h, "keyboard");
    const char *name = systemd ? "sd-encrypt" : "encrypt";
    // The position of the hook that really does the unlocking, which may be -1 although the other
    // one is listed. With base systemd keyboard encrypt filesystems, encrypt is 3 but sd-encrypt
    // is -1, so the second branch below reports the wrong pairing.
    const int unlock = systemd ? sd : encrypt;
    if (encrypt < 0 && sd < 0) {
        say("HOOKS has no %s: the initramfs cannot open the encrypted root; add %s before "
            "filesystems",
            name, name);
    } else if (unlock < 0) {
        say(systemd ? "HOOKS has encrypt with the systemd hook, which never runs it: use "
                      "sd-encrypt in its place"
                    : "HOOKS has sd-encrypt without the systemd hook, which it needs: use "
                      "encrypt in its place, or add systemd");
    } else if (fs >= 0 && unlock > fs) {
        say("HOOKS has %s after filesystems, which then cannot mount the root: move %s before "
            "filesystems",
            name, name);
    }
    if (lvm) {
        // The volume group appears once the device is unlocked, so the order must be unlock, lvm2,
        // filesystems. With base udev lvm2 encrypt filesystems, lvm2 is 2 and encrypt 3, which is
        // reported. Without a usable unlock hook that comparison is skipped, as the missing hook
        // was already named.
        if (lvm2 < 0)
            say("HOOKS has no lvm2, and the root is on LVM: add lvm2 between %s and filesystems",
                name);
        else if (unlock >= 0 && lvm2 < unlock)
            say("HOOKS has lvm2 before %s, but the volume group is inside the encrypted device: "
                "move lvm2 after %s",
                name, name);
        else if (fs >= 0 && lvm2 > fs)
            say("HOOKS has lvm2 after filesystems: move it before filesystems");
    }
    // A missing keyboard hook is -1 and never greater than unlock, so just a wrong order is
    // reported, not its absence.
    if (unlock >= 0 && keyboard > unlock)
        say("HOOKS has keyboard after %s: a USB keyboard may not work to type the passphrase; "
            "move keyboard before %s",
            name, name);
#pragma GCC diagnostic pop
    return n;
}

// Copies the value of the last argument called name, as each match overwrites the one before. An
// argument without a value gives true and an empty out; when there is no match, out keeps what the
// caller put there.
bool kernel_arg(const char *args, const char *name, char *out, std::size_t size)
{
    bool found = false;
    each_arg(args, [&](string_view n, string_view v) {
        if (n == name) {
            format_text(out, size, "%.*s", static_cast<int>(v.size()), v.data());
            found = true;
        }
    });
    return found;
}

bool cmdline_names_luks(const char *args, const char *uuid, Unlocker unlocker)
{
    // Whether the arguments lead the given unlocker to the device uuid. The two kinds differ on
    // repeats: for encrypt the last cryptdevice= decides alone, while for systemd one match among
    // several is enough, since each argument may name a further device.
    bool named = false;
    each_arg(args, [&](string_view n, string_view v) {
        if (unlocker == Unlocker::encrypt) {
            if (n != "cryptdevice")
                return;
            // Wants the form device:name with a name after the colon. For UUID=ab:root the colon
            // is at 7 and UUID=ab is compared; UUID=ab alone, or with nothing after the colon,
            // does not count.
            std::size_t colon = v.find(':');
            named = colon != string_view::npos && colon + 1 < v.size() &&
                    device_is_uuid(v.substr(0, colon), uuid); // the last one counts
            return;
        }
        if (n == "rd.luks.uuid" || n == "luks.uuid") {
            // The value may carry the luks- prefix that mapped names use, so luks-ab and ab both
            // name the UUID ab.
            string_view u = v.starts_with("luks-") ? v.substr(5) : v;
            named = named || same_uuid(u, uuid);
        } else if (n == "rd.luks.name" || n == "luks.name") {
            // each_arg split at the first equals sign, so the value of rd.luks.name=ab=root is
            // ab=root; the mapped name is cut off before comparing.
            named = named || same_uuid(v.substr(0, v.find('=')), uuid);
        }
    });
    return named;
}

bool crypttab_names(const char *text, const char *uuid, char *key, std::size_t key_size)
{
    string_view s = text;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find('\n', pos);
        if (end == string_view::npos)
            end = s.size();
        std::string line(s.substr(pos, end - pos));
        pos = end + 1;
        // file starts empty for each line, so a line with two fields yields no keyfile rather than
        // one left from the line before. The sizes fit the %255s widths below plus the terminator.
        char name[256], device[256], file[256] = "";
        if (line.empty() || line[line.find_first_not_of(" \t") == std::string::npos
                                     ? 0
                                     : line.find_first_not_of(" \t")] == '#')
            continue;
        // Reads mapped name, device and optional keyfile. A line of blanks gets past the comment
        // test and is dropped here, as it has fewer than two fields.
        if (std::sscanf(line.c_str(), " %255s %255s %255s", name, device, file) < 2)
            continue;
        if (!device_is_uuid(device, uuid))
            continue;
        string_view k = file;
        // These stand for no keyfile to look for in the image: the passphrase is asked for, or the
        // key comes from a device node.
        bool none = k.empty() || k == "-" || k == "none" || k.starts_with("/dev/");
        // The first line for uuid decides, and key is written just then; without a match it keeps
        // the caller's value.
        format_text(key, key_size, "%s", none ? "" : file);
        return true;
    }
    return false;
}

void check_encryption(Findings *f, const RepairRun *run, const Places &at)
{
    const OpenedPart &root = run->opened.root;
    // Without a separate /boot the kernels lie on the root, so the root's own encryption decides
    // whether the loader has to unlock anything.
    const bool boot_encrypted = at.has_boot ? run->opened.boot.encrypted : root.encrypted;
    if (!root.encrypted && !boot_encrypted)
        return;
    if (root.encrypted) {
        const bool lvm = root.volume_group[0] != '\0';
        Config c;
        if (run->tools.generator == Generator::mkinitcpio)
            c = check_mkinitcpio(f, lvm);
        else if (run->tools.generator == Generator::dracut)
            c = check_dracut(f, lvm);
        else
            c.unlocker = Unlocker::systemd;

        // Where else the device may be named: the crypttab the image takes.
        char key[TARGET_PATH_SIZE] = "";
        bool in_crypttab = false;
        // The encrypt hook takes its device from the command line, so no crypttab can stand in for
        // it, and in_crypttab stays false for that unlocker.
        if (c.unlocker == Unlocker::systemd) {
            // mkinitcpio puts /etc/crypttab.initramfs into the image as its crypttab; for the
            // other generators /etc/crypttab is read.
            const char *tab = run->tools.generator == Generator::mkinitcpio
                                  ? "etc/crypttab.initramfs"
                                  : "etc/crypttab";
            in_crypttab = crypttab_names(read_target_file(MOUNT_ROOT, tab).c_str(), root.uuid, key,
                                         sizeof key);
            if (in_crypttab && key[0]) {
                TargetPath kf;
                if (!resolve_in_target(MOUNT_ROOT, key, false, &kf) || kf.kind != PathKind::regular)
                    found_problem(f,
                                  "/%s names the keyfile %s, which is not in the installed "
                                  "system: the image cannot hold it",
                                  tab, key);
            }
        }

        std::vector<Booted> booted;
        if (run->tools.loader == Loader::grub)
            grub_entries(at, &booted);
        else
            loader_entries(run->layout, &booted);
        std::vector<std::string> seen_args, seen_images;
        const bool builtin = dm_crypt_builtin();
        for (const Booted &b : booted) {
            // Entries often share one command line, and each distinct one is reported once, under
            // the title of the first entry that has it.
            if (std::find(seen_args.begin(), seen_args.end(), b.args) == seen_args.end()) {
                seen_args.push_back(b.args);
                if (cmdline_names_luks(b.args.c_str(), root.uuid, c.unlocker))
                    found_ok("the entry \"%s\" names the LUKS device UUID=%s", b.title.c_str(),
                             root.uuid);
                else if (!in_crypttab)
                    found_problem(f,
                                  c.unlocker == Unlocker::encrypt
                                      ? "the entry \"%s\" does not name the LUKS device: add "
                                        "cryptdevice=UUID=%s:root to the kernel command line"
                                      : "the entry \"%s\" does not name the LUKS device: add "
                                        "rd.luks.uuid=%s to the kernel command line",
                                  b.title.c_str(), root.uuid);
            }
            char cryptkey[TARGET_PATH_SIZE] = "";
            // The keyfile from the crypttab applies unless the encrypt hook is told of another.
            // For that hook rootfs: marks a path inside the image, and skipping its seven
            // characters turns rootfs:/key.bin into /key.bin. Other cryptkey forms point outside
            // the image, so they are not searched for.
            std::string image_key = key;
            if (c.unlocker == Unlocker::encrypt &&
                kernel_arg(b.args.c_str(), "cryptkey", cryptkey, sizeof cryptkey) &&
                std::strncmp(cryptkey, "rootfs:", 7) == 0)
                image_key = cryptkey + 7;
            // Unpacking an image is slow, so each one is searched once however many entries load
            // it, and the number of searches is limited.
            if (b.image_live.empty() || seen_images.size() >= MAX_IMAGES ||
                std::find(seen_images.begin(), seen_images.end(), b.image_live) !=
                    seen_images.end())
                continue;
            seen_images.push_back(b.image_live);
            check_image(f, b, lvm, builtin, image_key);
        }
        if (booted.empty())
            found_problem(f, "no boot entry was found to check that it opens the encrypted root");
    }
    // Stands outside the root's block because /boot can be encrypted while the root is not. The
    // part passed is the one that holds the kernels: /boot when it is separate, otherwise the
    // root.
    if (boot_encrypted && run->tools.loader == Loader::grub)
        check_grub_cryptodisk(f, run, at.has_boot ? run->opened.boot : root);
}
